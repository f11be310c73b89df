# Renders a Markdown document (GitHub's dialect: tables, autolinks, strikethrough) to a small HTML
# page, so that a browser shows it as a page rather than handing a .md file to an editor. Links to
# other .md documents point to their pages. Called with CMARK, INPUT and OUTPUT.
execute_process(
  COMMAND ${CMARK} --extension table --extension autolink --extension strikethrough --to html ${INPUT}
  OUTPUT_VARIABLE body
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmark-gfm could not render ${INPUT}")
endif()
string(REGEX REPLACE "href=\"([^\":#]*)\\.md(#[^\"]*)?\"" "href=\"\\1.html\\2\"" body "${body}")

# The page's title is the document's first heading.
file(STRINGS ${INPUT} headings REGEX "^# ")
list(GET headings 0 title)
string(REGEX REPLACE "^# +" "" title "${title}")
string(REPLACE "&" "&amp;" title "${title}")
string(REPLACE "<" "&lt;" title "${title}")
string(REPLACE ">" "&gt;" title "${title}")

file(WRITE ${OUTPUT} "<!DOCTYPE html>
<html lang=\"en\">
<head>
<meta charset=\"utf-8\">
<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">
<title>${title}</title>
<style>
body { font-family: sans-serif; line-height: 1.5; max-width: 52em; margin: 2em auto; padding: 0 1em; color: #222; }
code, pre { font-family: monospace; background: #f3f3f3; }
pre { padding: 0.6em; overflow-x: auto; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; vertical-align: top; }
img { max-width: 100%; }
</style>
</head>
<body>
${body}</body>
</html>
")
