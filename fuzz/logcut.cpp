// The log cut on arbitrary log files, days and dates: it keeps a subsequence of the log's own
// lines, each with a date stamp, and cutting again at the same instant changes nothing.
#include "FuzzSupport.h"
#include "platform/Files.h"
#include "shell/Log.h"
#include "shell/TextUtils.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <stdexcept>

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static const std::string& dir = fuzz::PrepareDataDir();
    (void)dir;
    FuzzedDataProvider in(Data, Size);
    const int year = in.ConsumeIntegralInRange(1970, 2100);
    const int month = in.ConsumeIntegralInRange(1, 12);
    const int day = in.ConsumeIntegralInRange(1, 31);
    const int days = in.ConsumeIntegralInRange(-2, 40);
    if (!IsValidDate(year, month, day))
        return -1;
    const std::string log = in.ConsumeRemainingBytesAsString();
    WriteFileAtomic(LogFile(), log, 0640);

    TFixedClock clock(MakeDateTime(year, month, day, 12, 0));
    SetClock(&clock);
    CutLog(days);
    const std::string once = ReadFileBytes(LogFile());
    CutLog(days);
    const std::string twice = ReadFileBytes(LogFile());
    SetClock(nullptr);

    if (once != twice)
        fuzz::Violated("a second cut at the same instant changed the log");
    // The log is kept in the ANSI code page, and so are its lines compared.
    const std::vector<std::string> before = SplitLines(log);
    std::size_t next = 0;
    for (const std::string& line : SplitLines(once)) {
        while (next < before.size() && before[next] != line)
            ++next;
        if (next == before.size())
            fuzz::Violated("the cut log holds a line the log did not hold, or out of order");
        ++next;
    }
    if (!once.empty() && !once.ends_with("\r\n"))
        fuzz::Violated("the cut log does not end with a line end");
    return 0;
}
