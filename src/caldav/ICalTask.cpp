#include "caldav/ICalTask.h"

#include "platform/BuildVersion.h"

#include <libical/ical.h>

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
    static const bool Done = (icalerror_set_errors_are_fatal(0), true);
    (void)Done;
}

TComponent Parse(std::string_view Data) {
    InitICalOnce();
    const std::string Text(Data);
    return TComponent(icalparser_parse_string(Text.c_str()));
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
    icalcomponent* First = nullptr;
    for (icalcomponent* Todo = icalcomponent_get_first_component(Calendar, ICAL_VTODO_COMPONENT); Todo;
         Todo = icalcomponent_get_next_component(Calendar, ICAL_VTODO_COMPONENT)) {
        if (!First)
            First = Todo;
        if (!icalcomponent_get_first_property(Todo, ICAL_RECURRENCEID_PROPERTY))
            return Todo;
    }
    return First;
}

bool IsHighPriority(int Priority) {
    return Priority >= 1 && Priority <= 4;
}

void ReadFields(icalcomponent* Todo, TICalTask& Task) {
    const char* UID = icalcomponent_get_uid(Todo);
    Task.UID = UID ? UID : "";
    const char* Summary = icalcomponent_get_summary(Todo);
    Task.Title = Summary ? Summary : "";
    icalproperty* Priority = icalcomponent_get_first_property(Todo, ICAL_PRIORITY_PROPERTY);
    Task.Starred = Priority && IsHighPriority(icalproperty_get_priority(Priority));
    Task.Completed = icalcomponent_get_status(Todo) == ICAL_STATUS_COMPLETED ||
                     icalcomponent_get_first_property(Todo, ICAL_COMPLETED_PROPERTY) != nullptr;
    Task.Sequence = icalcomponent_get_sequence(Todo);
}

void RemoveAll(icalcomponent* Todo, icalproperty_kind Kind) {
    while (icalproperty* Property = icalcomponent_get_first_property(Todo, Kind)) {
        icalcomponent_remove_property(Todo, Property);
        icalproperty_free(Property);
    }
}

// Replaces the value of the first property of `Kind` through `Set`, or adds `Make()`.
template <typename TSet, typename TMake>
void SetOrAdd(icalcomponent* Todo, icalproperty_kind Kind, TSet Set, TMake Make) {
    if (icalproperty* Property = icalcomponent_get_first_property(Todo, Kind))
        Set(Property);
    else
        icalcomponent_add_property(Todo, Make());
}

icaltimetype NowUTC() {
    return icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
}

std::string Serialize(icalcomponent* Root) {
    const std::unique_ptr<char, TCharDeleter> Text(icalcomponent_as_ical_string_r(Root));
    if (!Text)
        throw std::bad_alloc();
    return Text.get();
}

// libical met parts it could not read, or the data holds characters its writer drops from any
// value (backspace, form feed, carriage returns that do not end a line, also as the escape \r that
// its reader turns into one): writing it back would lose them. Carriage returns before a line feed
// are the line end (libical's own folding writes two).
bool Lossy(icalcomponent* Root, std::string_view Data) {
    if (icalcomponent_count_errors(Root) > 0)
        return true;
    for (std::size_t i = 0; i < Data.size(); ++i) {
        if (Data[i] == '\b' || Data[i] == '\f')
            return true;
        if (Data[i] == '\\' && i + 1 < Data.size()) {
            if (Data[i + 1] == 'r' || Data[i + 1] == 'R')
                return true;
            ++i;
            continue;
        }
        if (Data[i] == '\r') {
            i = Data.find_first_not_of('\r', i);
            if (i == std::string_view::npos)
                return false;
            if (Data[i] != '\n')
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
    const std::unique_ptr<char, TCharDeleter> Written(icalcomponent_as_ical_string_r(Root));
    if (!Written)
        return false;
    const TComponent Again = Parse(Written.get());
    if (!Again)
        return false;
    const std::unique_ptr<char, TCharDeleter> Rewritten(icalcomponent_as_ical_string_r(Again.get()));
    return Rewritten && std::string_view(Written.get()) == Rewritten.get();
}

} // namespace

std::string ICalTitle(std::string_view Title) {
    std::string Text;
    Text.reserve(Title.size());
    for (std::size_t i = 0; i < Title.size(); ++i) {
        const char C = Title[i];
        if (C == '\r') {
            Text += '\n';
            if (i + 1 < Title.size() && Title[i + 1] == '\n')
                ++i;
        } else if (C == '\n' || C == '\t' || (static_cast<unsigned char>(C) >= 0x20 && C != 0x7F)) {
            Text += C;
        }
    }
    // libical's reader drops blanks at either end of a value.
    const std::size_t First = Text.find_first_not_of(" \t");
    if (First == std::string::npos)
        return {};
    return Text.substr(First, Text.find_last_not_of(" \t") - First + 1);
}

TICalKind ReadICalTask(std::string_view Data, TICalTask& Task) {
    const TComponent Root = Parse(Data);
    icalcomponent* Cal = Calendar(Root.get());
    if (!Cal)
        return TICalKind::Unreadable;
    icalcomponent* Todo = MasterTodo(Cal);
    if (!Todo)
        return icalcomponent_get_first_real_component(Cal) ? TICalKind::Other : TICalKind::Unreadable;
    ReadFields(Todo, Task);
    Task.Lossy = Lossy(Root.get(), Data);
    return TICalKind::Task;
}

std::string NewICalTask(std::string_view UID, std::string_view Title, bool Starred) {
    InitICalOnce();
    const std::string UIDText(UID);
    const std::string TitleText = ICalTitle(Title);
    const std::string ProductID = "-//Kelvora//Kelvora " + std::to_string(KELVORA_VERSION_MAJOR) + "." +
                                  std::to_string(KELVORA_VERSION_MINOR) + "//EN";
    const icaltimetype Now = NowUTC();
    const TComponent Cal(icalcomponent_new(ICAL_VCALENDAR_COMPONENT));
    icalcomponent_add_property(Cal.get(), icalproperty_new_version("2.0"));
    icalcomponent_add_property(Cal.get(), icalproperty_new_prodid(ProductID.c_str()));
    icalcomponent* Todo = icalcomponent_new(ICAL_VTODO_COMPONENT);
    icalcomponent_add_property(Todo, icalproperty_new_uid(UIDText.c_str()));
    icalcomponent_add_property(Todo, icalproperty_new_dtstamp(Now));
    icalcomponent_add_property(Todo, icalproperty_new_created(Now));
    // libical reads an empty SUMMARY as an error, so an empty title has none.
    if (!TitleText.empty())
        icalcomponent_add_property(Todo, icalproperty_new_summary(TitleText.c_str()));
    icalcomponent_add_property(Todo, icalproperty_new_status(ICAL_STATUS_NEEDSACTION));
    if (Starred)
        icalcomponent_add_property(Todo, icalproperty_new_priority(1));
    icalcomponent_add_component(Cal.get(), Todo);
    return Serialize(Cal.get());
}

std::optional<std::string> EditICalTask(std::string_view Data, std::string_view Title, bool Starred,
                                        bool Completed) {
    const TComponent Root = Parse(Data);
    icalcomponent* Cal = Calendar(Root.get());
    icalcomponent* Todo = Cal ? MasterTodo(Cal) : nullptr;
    if (!Todo)
        throw std::runtime_error("The task's iCalendar data cannot be read");
    if (Lossy(Root.get(), Data) || !WriterGivesBack(Root.get()))
        throw std::runtime_error("The task's iCalendar data holds parts that cannot be read; it is not "
                                 "changed, so that nothing of it is lost");
    TICalTask Current;
    ReadFields(Todo, Current);
    const std::string TitleText = ICalTitle(Title);
    const icaltimetype Now = NowUTC();
    bool Changed = false;
    if (Current.Title != TitleText) {
        if (TitleText.empty())
            RemoveAll(Todo, ICAL_SUMMARY_PROPERTY);
        else
            SetOrAdd(
                Todo, ICAL_SUMMARY_PROPERTY,
                [&](icalproperty* P) { icalproperty_set_summary(P, TitleText.c_str()); },
                [&] { return icalproperty_new_summary(TitleText.c_str()); });
        Changed = true;
    }
    if (Current.Starred != Starred) {
        if (Starred)
            SetOrAdd(
                Todo, ICAL_PRIORITY_PROPERTY, [](icalproperty* P) { icalproperty_set_priority(P, 1); },
                [] { return icalproperty_new_priority(1); });
        else
            RemoveAll(Todo, ICAL_PRIORITY_PROPERTY);
        Changed = true;
    }
    if (Current.Completed != Completed) {
        const icalproperty_status Status = Completed ? ICAL_STATUS_COMPLETED : ICAL_STATUS_NEEDSACTION;
        SetOrAdd(
            Todo, ICAL_STATUS_PROPERTY, [&](icalproperty* P) { icalproperty_set_status(P, Status); },
            [&] { return icalproperty_new_status(Status); });
        RemoveAll(Todo, ICAL_COMPLETED_PROPERTY);
        if (Completed) {
            icalcomponent_add_property(Todo, icalproperty_new_completed(Now));
            SetOrAdd(
                Todo, ICAL_PERCENTCOMPLETE_PROPERTY,
                [](icalproperty* P) { icalproperty_set_percentcomplete(P, 100); },
                [] { return icalproperty_new_percentcomplete(100); });
        } else if (icalproperty* Percent =
                       icalcomponent_get_first_property(Todo, ICAL_PERCENTCOMPLETE_PROPERTY);
                   Percent && icalproperty_get_percentcomplete(Percent) == 100) {
            RemoveAll(Todo, ICAL_PERCENTCOMPLETE_PROPERTY);
        }
        Changed = true;
    }
    if (!Changed)
        return std::nullopt;
    SetOrAdd(
        Todo, ICAL_LASTMODIFIED_PROPERTY, [&](icalproperty* P) { icalproperty_set_lastmodified(P, Now); },
        [&] { return icalproperty_new_lastmodified(Now); });
    SetOrAdd(
        Todo, ICAL_DTSTAMP_PROPERTY, [&](icalproperty* P) { icalproperty_set_dtstamp(P, Now); },
        [&] { return icalproperty_new_dtstamp(Now); });
    const int Sequence = Current.Sequence + 1;
    SetOrAdd(
        Todo, ICAL_SEQUENCE_PROPERTY, [&](icalproperty* P) { icalproperty_set_sequence(P, Sequence); },
        [&] { return icalproperty_new_sequence(Sequence); });
    return Serialize(Root.get());
}

std::string NewICalUID() {
    std::random_device Source;
    unsigned char Bytes[16];
    for (unsigned char& Byte : Bytes)
        Byte = static_cast<unsigned char>(Source());
    Bytes[6] = static_cast<unsigned char>((Bytes[6] & 0x0F) | 0x40);
    Bytes[8] = static_cast<unsigned char>((Bytes[8] & 0x3F) | 0x80);
    char Text[37];
    std::snprintf(Text, sizeof Text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  Bytes[0], Bytes[1], Bytes[2], Bytes[3], Bytes[4], Bytes[5], Bytes[6], Bytes[7], Bytes[8],
                  Bytes[9], Bytes[10], Bytes[11], Bytes[12], Bytes[13], Bytes[14], Bytes[15]);
    return Text;
}

} // namespace kelvora
