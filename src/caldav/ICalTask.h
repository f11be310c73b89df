#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

// What the command protocol shows of one task resource, read from its master VTODO (the one
// without RECURRENCE-ID: a recurring task with its overrides is one task).
struct TICalTask {
    std::string UID;
    std::string Title;
    // PRIORITY 1 to 4, the high priorities.
    bool Starred = false;
    // STATUS:COMPLETED or a COMPLETED property.
    bool Completed = false;
    std::int32_t Sequence = 0;
    // libical met parts it could not read (it marks them X-LIC-ERROR and drops values it cannot
    // hold), or characters its writer drops (backspace, form feed, carriage returns inside a
    // line), so writing the resource back would lose them.
    bool Lossy = false;
};

enum class TICalKind {
    Task,       // a VTODO was read
    Other,      // iCalendar without a VTODO (an event in a mixed calendar)
    Unreadable, // no iCalendar object could be read at all
};

TICalKind ReadICalTask(std::string_view Data, TICalTask& Task);

// The title as iCalendar text can hold it, and so as it reads back: every kind of line end becomes
// LF, the other control characters but TAB are left out (the text type has no room for them, and
// libical's writer drops some of them silently), and so are blanks at either end (its reader drops
// them).
std::string ICalTitle(std::string_view Title);

// A new VCALENDAR holding one VTODO: PRODID of Kelvora, UID, DTSTAMP, CREATED, SUMMARY (none for an
// empty title), STATUS:NEEDS-ACTION, and PRIORITY:1 when starred.
std::string NewICalTask(std::string_view UID, std::string_view Title, bool Starred);

// The resource's data with the master VTODO changed to show `Title` (as ICalTitle gives it; an
// empty one removes SUMMARY), `Starred` and `Completed`: only SUMMARY, PRIORITY, STATUS, COMPLETED
// and PERCENT-COMPLETE change where they differ, then LAST-MODIFIED, DTSTAMP and SEQUENCE;
// everything else stays as it was. std::nullopt when the resource already shows these values.
// Throws std::runtime_error when the data cannot be read or would lose parts on the way
// (TICalTask::Lossy).
std::optional<std::string> EditICalTask(std::string_view Data, std::string_view Title, bool Starred,
                                        bool Completed);

// A random UID in the form of a version 4 UUID.
std::string NewICalUID();

} // namespace kelvora
