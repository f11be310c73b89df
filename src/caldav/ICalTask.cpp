#include "caldav/ICalTask.h"

#include "platform/BuildVersion.h"

#include <libical/ical.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace kelvora {

namespace {

struct TComponentDeleter {
    void operator()(icalcomponent* Component) const { icalcomponent_free(Component); }
};
using TComponent = std::unique_ptr<icalcomponent, TComponentDeleter>;

struct TCharDeleter {
    void operator()(char* Text) const { std::free(Text); }
};

void InitICalOnce() {
    // A parse error must never end the process, whatever default libical was built with.
    static const bool done = (icalerror_set_errors_are_fatal(0), true);
    (void)done;
}

TComponent Parse(std::string_view Data) {
    InitICalOnce();
    const std::string text(Data);
    return TComponent(icalparser_parse_string(text.c_str()));
}

// The VCALENDAR of a parsed resource: the root itself or the first inside an XROOT.
icalcomponent* Calendar(icalcomponent* Root) {
    if (!Root)
        return nullptr;
    if (icalcomponent_isa(Root) == ICAL_VCALENDAR_COMPONENT)
        return Root;
    return icalcomponent_get_first_component(Root, ICAL_VCALENDAR_COMPONENT);
}

// The VTODO without RECURRENCE-ID, else the first VTODO.
icalcomponent* MasterTodo(icalcomponent* Calendar) {
    icalcomponent* first = nullptr;
    for (icalcomponent* todo = icalcomponent_get_first_component(Calendar, ICAL_VTODO_COMPONENT); todo;
         todo = icalcomponent_get_next_component(Calendar, ICAL_VTODO_COMPONENT)) {
        if (!first)
            first = todo;
        if (!icalcomponent_get_first_property(todo, ICAL_RECURRENCEID_PROPERTY))
            return todo;
    }
    return first;
}

bool IsHighPriority(int Priority) {
    return Priority >= 1 && Priority <= 4;
}

void ReadFields(icalcomponent* Todo, TICalTask& Task) {
    const char* uid = icalcomponent_get_uid(Todo);
    Task.UID = uid ? uid : "";
    const char* summary = icalcomponent_get_summary(Todo);
    Task.Title = summary ? summary : "";
    icalproperty* priority = icalcomponent_get_first_property(Todo, ICAL_PRIORITY_PROPERTY);
    Task.Starred = priority && IsHighPriority(icalproperty_get_priority(priority));
    Task.Completed = icalcomponent_get_status(Todo) == ICAL_STATUS_COMPLETED ||
                     icalcomponent_get_first_property(Todo, ICAL_COMPLETED_PROPERTY) != nullptr;
    Task.Sequence = icalcomponent_get_sequence(Todo);
}

void RemoveAll(icalcomponent* Todo, icalproperty_kind Kind) {
    while (icalproperty* property = icalcomponent_get_first_property(Todo, Kind)) {
        icalcomponent_remove_property(Todo, property);
        icalproperty_free(property);
    }
}

// Replaces the value of the first property of `Kind` through `Set`, or adds `Make()`.
template <typename TSet, typename TMake>
void SetOrAdd(icalcomponent* Todo, icalproperty_kind Kind, TSet Set, TMake Make) {
    if (icalproperty* property = icalcomponent_get_first_property(Todo, Kind))
        Set(property);
    else
        icalcomponent_add_property(Todo, Make());
}

icaltimetype NowUTC() {
    return icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
}

std::string Serialize(icalcomponent* Root) {
    const std::unique_ptr<char, TCharDeleter> text(icalcomponent_as_ical_string_r(Root));
    if (!text)
        throw std::bad_alloc();
    return text.get();
}

// The data with its folded lines joined again: a fold may fall between a backslash and the
// character it escapes. A fold is a line end (carriage returns, then a line feed) and one blank.
std::string Unfolded(std::string_view Data) {
    std::string text;
    text.reserve(Data.size());
    for (std::size_t i = 0; i < Data.size();) {
        if (Data[i] != '\r' && Data[i] != '\n') {
            text += Data[i++];
            continue;
        }
        const std::size_t end = std::min(Data.find_first_not_of('\r', i), Data.size());
        if (end < Data.size() && Data[end] == '\n') {
            if (end + 1 < Data.size() && (Data[end + 1] == ' ' || Data[end + 1] == '\t')) {
                i = end + 2;
                continue;
            }
            text += Data.substr(i, end + 1 - i);
            i = end + 1;
        } else {
            text += Data.substr(i, end - i);
            i = end;
        }
    }
    return text;
}

// libical met parts it could not read, or the data holds characters its writer drops from any
// value (backspace, form feed, carriage returns that do not end a line, also as the escapes \b, \f
// and \r, in either case, that its reader turns into them): writing it back would lose them.
// Carriage returns before a line feed are the line end (libical's own folding writes two).
bool Lossy(icalcomponent* Root, std::string_view Data) {
    if (icalcomponent_count_errors(Root) > 0)
        return true;
    const std::string text = Unfolded(Data);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\b' || text[i] == '\f')
            return true;
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (std::string_view("bBfFrR").find(text[i + 1]) != std::string_view::npos)
                return true;
            ++i;
            continue;
        }
        if (text[i] == '\r') {
            i = text.find_first_not_of('\r', i);
            if (i == std::string::npos)
                return false;
            if (text[i] != '\n')
                return true;
        }
    }
    return false;
}

// Besides what reading shows, libical must read back what its writer makes of the data: it reads
// some values with a blank at either end but writes them so that the blank is read away, which would
// change the UID or values nobody edited; some structures it writes it cannot read at all.
// libical's writer gives no text at all for a component of a kind it does not know.
bool WriterGivesBack(icalcomponent* Root) {
    const std::unique_ptr<char, TCharDeleter> written(icalcomponent_as_ical_string_r(Root));
    if (!written)
        return false;
    const TComponent again = Parse(written.get());
    if (!again)
        return false;
    const std::unique_ptr<char, TCharDeleter> rewritten(icalcomponent_as_ical_string_r(again.get()));
    return rewritten && std::string_view(written.get()) == rewritten.get();
}

} // namespace

std::string ICalTitle(std::string_view Title) {
    std::string text;
    text.reserve(Title.size());
    for (std::size_t i = 0; i < Title.size(); ++i) {
        const char c = Title[i];
        if (c == '\r') {
            text += '\n';
            if (i + 1 < Title.size() && Title[i + 1] == '\n')
                ++i;
        } else if (c == '\n' || c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)) {
            text += c;
        }
    }
    // libical's reader drops blanks at either end of a value.
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

TICalKind ReadICalTask(std::string_view Data, TICalTask& Task) {
    const TComponent root = Parse(Data);
    icalcomponent* cal = Calendar(root.get());
    if (!cal)
        return TICalKind::Unreadable;
    icalcomponent* todo = MasterTodo(cal);
    if (!todo)
        return icalcomponent_get_first_real_component(cal) ? TICalKind::Other : TICalKind::Unreadable;
    ReadFields(todo, Task);
    Task.Lossy = Lossy(root.get(), Data);
    return TICalKind::Task;
}

std::string NewICalTask(std::string_view UID, std::string_view Title, bool Starred) {
    InitICalOnce();
    const std::string uidText(UID);
    const std::string titleText = ICalTitle(Title);
    const std::string productId = "-//Kelvora//Kelvora " + std::to_string(KELVORA_VERSION_MAJOR) + "." +
                                  std::to_string(KELVORA_VERSION_MINOR) + "//EN";
    const icaltimetype now = NowUTC();
    const TComponent cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_property(cal.get(), icalproperty_new_prodid(productId.c_str()));
    icalcomponent* todo = icalcomponent_new(ICAL_VTODO_COMPONENT);
    icalcomponent_add_property(todo, icalproperty_new_uid(uidText.c_str()));
    icalcomponent_add_property(todo, icalproperty_new_dtstamp(now));
    icalcomponent_add_property(todo, icalproperty_new_created(now));
    // libical reads an empty SUMMARY as an error, so an empty title has none.
    if (!titleText.empty())
        icalcomponent_add_property(todo, icalproperty_new_summary(titleText.c_str()));
    icalcomponent_add_property(todo, icalproperty_new_status(ICAL_STATUS_NEEDSACTION));
    if (Starred)
        icalcomponent_add_property(todo, icalproperty_new_priority(1));
    icalcomponent_add_component(cal.get(), todo);
    return Serialize(cal.get());
}

std::optional<std::string> EditICalTask(std::string_view Data, std::string_view Title, bool Starred,
                                        bool Completed) {
    const TComponent root = Parse(Data);
    icalcomponent* cal = Calendar(root.get());
    icalcomponent* todo = cal ? MasterTodo(cal) : nullptr;
    if (!todo)
        throw std::runtime_error("The task's iCalendar data cannot be read");
    if (Lossy(root.get(), Data) || !WriterGivesBack(root.get()))
        throw std::runtime_error("The task's iCalendar data holds parts that cannot be read; it is not "
                                 "changed, so that nothing of it is lost");
    TICalTask current;
    ReadFields(todo, current);
    const std::string titleText = ICalTitle(Title);
    const icaltimetype now = NowUTC();
    bool changed = false;
    if (current.Title != titleText) {
        if (titleText.empty())
            RemoveAll(todo, ICAL_SUMMARY_PROPERTY);
        else
            SetOrAdd(
                todo, ICAL_SUMMARY_PROPERTY,
                [&](icalproperty* P) { icalproperty_set_summary(P, titleText.c_str()); },
                [&] { return icalproperty_new_summary(titleText.c_str()); });
        changed = true;
    }
    if (current.Starred != Starred) {
        if (Starred)
            SetOrAdd(
                todo, ICAL_PRIORITY_PROPERTY, [](icalproperty* P) { icalproperty_set_priority(P, 1); },
                [] { return icalproperty_new_priority(1); });
        else
            RemoveAll(todo, ICAL_PRIORITY_PROPERTY);
        changed = true;
    }
    if (current.Completed != Completed) {
        const icalproperty_status status = Completed ? ICAL_STATUS_COMPLETED : ICAL_STATUS_NEEDSACTION;
        SetOrAdd(
            todo, ICAL_STATUS_PROPERTY, [&](icalproperty* P) { icalproperty_set_status(P, status); },
            [&] { return icalproperty_new_status(status); });
        RemoveAll(todo, ICAL_COMPLETED_PROPERTY);
        if (Completed) {
            icalcomponent_add_property(todo, icalproperty_new_completed(now));
            SetOrAdd(
                todo, ICAL_PERCENTCOMPLETE_PROPERTY,
                [](icalproperty* P) { icalproperty_set_percentcomplete(P, 100); },
                [] { return icalproperty_new_percentcomplete(100); });
        } else if (icalproperty* percent =
                       icalcomponent_get_first_property(todo, ICAL_PERCENTCOMPLETE_PROPERTY);
                   percent && icalproperty_get_percentcomplete(percent) == 100) {
            RemoveAll(todo, ICAL_PERCENTCOMPLETE_PROPERTY);
        }
        changed = true;
    }
    if (!changed)
        return std::nullopt;
    SetOrAdd(
        todo, ICAL_LASTMODIFIED_PROPERTY, [&](icalproperty* P) { icalproperty_set_lastmodified(P, now); },
        [&] { return icalproperty_new_lastmodified(now); });
    SetOrAdd(
        todo, ICAL_DTSTAMP_PROPERTY, [&](icalproperty* P) { icalproperty_set_dtstamp(P, now); },
        [&] { return icalproperty_new_dtstamp(now); });
    const int sequence = current.Sequence + 1;
    SetOrAdd(
        todo, ICAL_SEQUENCE_PROPERTY, [&](icalproperty* P) { icalproperty_set_sequence(P, sequence); },
        [&] { return icalproperty_new_sequence(sequence); });
    return Serialize(root.get());
}

std::string NewICalUID() {
    std::random_device source;
    unsigned char bytes[16];
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(source());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

} // namespace kelvora
