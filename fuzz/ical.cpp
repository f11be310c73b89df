// The iCalendar reading and editing of the CalDAV back-end: whatever a server holds is read without
// harm, and an edit that succeeds reads back as exactly the values it wrote (the title as iCalendar
// text can hold it).
#include "FuzzSupport.h"
#include "caldav/ICalTask.h"
#include "platform/Codepage.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <stdexcept>

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    FuzzedDataProvider in(Data, Size);
    const bool starred = in.ConsumeBool();
    const bool completed = in.ConsumeBool();
    // Titles arrive from the command protocol, decoded as UTF-8.
    const std::string given = SanitizeUtf8(in.ConsumeRandomLengthString(64));
    const std::string title = ICalTitle(given);
    const std::string resource = in.ConsumeRemainingBytesAsString();

    TICalTask created;
    if (ReadICalTask(NewICalTask("fuzz-uid", given, starred), created) != TICalKind::Task ||
        created.Title != title || created.Starred != starred || created.Lossy) {
        std::fprintf(stderr, "wrote title \"%s\" starred %d, read \"%s\" %d lossy %d\n", title.c_str(),
                     starred, created.Title.c_str(), created.Starred, created.Lossy);
        fuzz::Violated("a new task reads back other values");
    }

    TICalTask task;
    const TICalKind kind = ReadICalTask(resource, task);
    std::optional<std::string> edited;
    try {
        edited = EditICalTask(resource, given, starred, completed);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (kind != TICalKind::Task)
        fuzz::Violated("a resource without a readable task was edited");
    if (!edited) {
        if (task.Title != title || task.Starred != starred || task.Completed != completed)
            fuzz::Violated("an edit that changes values was left out");
        return 0;
    }
    TICalTask after;
    if (ReadICalTask(*edited, after) != TICalKind::Task)
        fuzz::Violated("the edited resource holds no task");
    if (after.UID != task.UID) {
        std::fprintf(stderr, "read UID \"%s\", the edit wrote \"%s\" in:\n%s\n", task.UID.c_str(),
                     after.UID.c_str(), edited->c_str());
        fuzz::Violated("the edit changed the UID");
    }
    if (after.Title != title || after.Starred != starred || after.Completed != completed) {
        std::fprintf(stderr, "wrote title \"%s\" starred %d completed %d, read \"%s\" %d %d from:\n%s\n",
                     title.c_str(), starred, completed, after.Title.c_str(), after.Starred, after.Completed,
                     edited->c_str());
        fuzz::Violated("the edited resource reads back other values");
    }
    if (after.Lossy)
        fuzz::Violated("the edit wrote a resource that reads as lossy");
    try {
        if (EditICalTask(*edited, given, starred, completed))
            fuzz::Violated("the same edit again changed the resource");
    } catch (const std::runtime_error&) {
        fuzz::Violated("the edited resource cannot be edited again");
    }
    return 0;
}
