#include "caldav/ICalTask.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kelvora::test {
namespace {

using namespace std::string_literals;

const std::string Resource = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\n"
                             "UID:title-1\r\nSUMMARY:Old\r\nSEQUENCE:3\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";

// Titles arrive from the command protocol with any bytes. What iCalendar text cannot hold must not
// make a task read back another title than it was written with, or every later save of the same
// values would write the task again with a new SEQUENCE.
TEST(ICalTitle, ATaskReadsBackTheTitleItWasWrittenWithAndTheSameEditChangesNothing) {
    struct TCase {
        std::string Given;
        std::string Stored;
    };
    const std::string R = "\xEF\xBF\xBD";
    const std::string LongTitle = "N " + R + R + R + R + R + "a" + R + R + R + " " + R + R + R + R + R + "a" +
                                  R + R + R + R + R + R + R + R + R + R + R + std::string(24, 'U');
    const TCase Cases[] = {
        // The first finding: a line end of CR LF inside the title.
        {"ck togeth:abc\r\nEND:NewNeu\xC3\xA4", "ck togeth:abc\nEND:NewNeu\xC3\xA4"},
        {"Milch\rBrot", "Milch\nBrot"},
        {"Milch\n\r\nBrot", "Milch\n\nBrot"},
        {"Form\ffeed back\bspace", "Formfeed backspace"},
        {"nul\0inside\x01\x1F\x7F"s, "nulinside"},
        {"Tab\tand; comma, back\\slash", "Tab\tand; comma, back\\slash"},
        // An empty SUMMARY is an error to libical, which would leave the task lossy and locked.
        {"", ""},
        {"\r\x01", "\n"},
        {"\x01\x02", ""},
        // The second finding: blanks at either end, which libical's reader drops.
        {"\x01 \xEF\xBF\xBD\x1D\x7F\x01\0ON:e\0\0"s, "\xEF\xBF\xBDON:e"},
        {" \ttrailing\t ", "trailing"},
        {" \t ", ""},
        {"a\n ", "a\n"},
        {"inner  blanks\tstay", "inner  blanks\tstay"},
        // The fourth finding: the fold of this long title ends in two carriage returns.
        {LongTitle, LongTitle},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Given);
        EXPECT_EQ(ICalTitle(Case.Given), Case.Stored);

        TICalTask Created;
        ASSERT_EQ(ReadICalTask(NewICalTask("uid-1", Case.Given, false), Created), TICalKind::Task);
        EXPECT_EQ(Created.Title, Case.Stored);
        EXPECT_FALSE(Created.Lossy);

        const std::optional<std::string> Edited = EditICalTask(Resource, Case.Given, false, false);
        ASSERT_TRUE(Edited);
        TICalTask After;
        ASSERT_EQ(ReadICalTask(*Edited, After), TICalKind::Task);
        EXPECT_EQ(After.Title, Case.Stored);
        EXPECT_EQ(After.Sequence, 4);
        EXPECT_FALSE(After.Lossy);
        EXPECT_FALSE(EditICalTask(*Edited, Case.Given, false, false)) << "the same edit again wrote the task";
    }
}

// libical's writer drops backspace, form feed and a carriage return inside a line from every value,
// so a task holding one is lossy and left as it is: an edit would change its UID (the third
// finding) or other values nobody edited. What libical writes itself is not lossy (the fourth).
TEST(ICalTitle, ATaskWhoseValuesTheWriterWouldChangeIsNotEdited) {
    const auto WithTodo = [](const std::string& Lines, const std::string& End) {
        return "BEGIN:VCALENDAR" + End + "VERSION:2.0" + End + "BEGIN:VTODO" + End + Lines + "END:VTODO" +
               End + "END:VCALENDAR" + End;
    };
    const struct {
        std::string Data;
        bool Lossy;
    } Cases[] = {
        {WithTodo("UID:lons back\rtogeth:abc\r\nSUMMARY:Old\r\n", "\r\n"), true},
        {WithTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:one\btwo\r\n", "\r\n"), true},
        {WithTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:page\fbreak\r\n", "\r\n"), true},
        {WithTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:a\r\rb\r\n", "\r\n"), true},
        // The reader turns the escape \r into a carriage return (the seventh finding); an escaped
        // backslash before an r is none.
        {WithTodo("UID:a\\Rb\r\nSUMMARY:Old\r\n", "\r\n"), true},
        {WithTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:a\\rb\r\n", "\r\n"), true},
        {WithTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:a\\\\rb\r\n", "\r\n"), false},
        // Carriage returns before the line feed end the line; libical's folding writes two.
        {WithTodo("UID:u\r\r\nSUMMARY:Old\r\r\n \r\n", "\r\n"), false},
        {WithTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:tab\tand\\nline\r\n", "\r\n"), false},
        // Line ends of LF alone, as some servers store them, lose nothing.
        {WithTodo("UID:u\nSUMMARY:Old\n", "\n"), false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Data);
        TICalTask Task;
        ASSERT_EQ(ReadICalTask(Case.Data, Task), TICalKind::Task);
        EXPECT_EQ(Task.Lossy, Case.Lossy);
        if (Case.Lossy) {
            EXPECT_THROW(EditICalTask(Case.Data, "New", false, false), std::runtime_error);
            continue;
        }
        const std::optional<std::string> Edited = EditICalTask(Case.Data, "New", false, false);
        ASSERT_TRUE(Edited);
        TICalTask After;
        ASSERT_EQ(ReadICalTask(*Edited, After), TICalKind::Task);
        EXPECT_EQ(After.UID, Task.UID);
        EXPECT_EQ(After.Title, "New");
    }
}

// What libical's writer makes of these it does not read back as it read them, so they are not
// edited: a UID read as a value beginning with a blank (a tab, then an escaped X) that the written
// form loses, which would change the UID (the fifth finding); a calendar whose written form cannot
// be read at all (the sixth, which ended the process).
TEST(ICalTitle, ATaskThatTheWriterWouldNotGiveBackAsReadIsNotEdited) {
    const std::string Cases[] = {
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:\t\\Xuid\r\nSUMMARY:Old\r\nEND:VTODO\r\n"
        "END:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:lnes ba\r\nEND:\r\nEND:\x9F"
        "ALENDAR\r\nBEGIN:RTDDO\r\nEND:CALENDAR\r",
    };
    for (const std::string& Data : Cases) {
        SCOPED_TRACE(Data);
        TICalTask Task;
        ASSERT_EQ(ReadICalTask(Data, Task), TICalKind::Task);
        EXPECT_THROW(EditICalTask(Data, "New", true, true), std::runtime_error);
    }
}

} // namespace
} // namespace kelvora::test
