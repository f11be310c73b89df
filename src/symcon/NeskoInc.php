<?php //Version 0.91
  function NeskoPortCheck($ResourceURL)
  {
    $Url = parse_url($ResourceURL);
    $Host = isset($Url['host']) ? $Url['host'] : '';
    $Port = isset($Url['port']) ? $Url['port'] : 80;
    $Socket = @fsockopen($Host, $Port);
    if ($Socket)
    {
      fclose($Socket);
      return true;
    }
    echo "Error: Nesko-Service seems not online or port ".$Port." is blocked on host ".$Host;
    return false;
  }

  function GetNeskoString($ResourceURL)
  {
    if (!NeskoPortCheck($ResourceURL))
      return null;
    $Reply = file_get_contents($ResourceURL);
    // Without a "---" line strpos gives false, which counts as 0.
    return trim(substr($Reply, (int)strpos($Reply, "---\r\n") + 5));
  }

  function GetNeskoArray($ResourceURL)
  {
    $Text = GetNeskoString($ResourceURL);
    if ($Text === null)
      return null;
    $Rows = array();
    // No escape character: the service doubles a "'" inside a field, and a backslash is plain text.
    foreach (explode("\r\n", $Text) as $Row)
      $Rows[] = str_getcsv($Row, ';', "'", '');
    return $Rows;
  }
?>