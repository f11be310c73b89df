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
    const std::string r = "\xEF\xBF\xBD";
    const std::string longTitle = "N " + r + r + r + r + r + "a" + r + r + r + " " + r + r + r + r + r + "a" +
                                  r + r + r + r + r + r + r + r + r + r + r + std::string(24, 'U');
    const TCase cases[] = {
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
        {longTitle, longTitle},
    };
    for (const TCase& testCase : cases) {
        SCOPED_TRACE(testCase.Given);
        EXPECT_EQ(ICalTitle(testCase.Given), testCase.Stored);

        TICalTask created;
        ASSERT_EQ(ReadICalTask(NewICalTask("uid-1", testCase.Given, false), created), TICalKind::Task);
        EXPECT_EQ(created.Title, testCase.Stored);
        EXPECT_FALSE(created.Lossy);

        const std::optional<std::string> edited = EditICalTask(Resource, testCase.Given, false, false);
        ASSERT_TRUE(edited);
        TICalTask after;
        ASSERT_EQ(ReadICalTask(*edited, after), TICalKind::Task);
        EXPECT_EQ(after.Title, testCase.Stored);
        EXPECT_EQ(after.Sequence, 4);
        EXPECT_FALSE(after.Lossy);
        EXPECT_FALSE(EditICalTask(*edited, testCase.Given, false, false))
            << "the same edit again wrote the task";
    }
}

// libical folds long lines wherever the 75th byte falls, also between the two backslashes of an
// escaped backslash: a title holding \b, \f or \r as text is no escape at any position of a fold (the
// ninth finding).
TEST(ICalTitle, ABackslashBeforeALetterIsTextWhereverTheLineIsFolded) {
    for (std::size_t length = 0; length < 160; ++length) {
        const std::string title = std::string(length, 'x') + "\\b\\f\\r";
        SCOPED_TRACE(length);
        TICalTask created;
        ASSERT_EQ(ReadICalTask(NewICalTask("uid-1", title, false), created), TICalKind::Task);
        EXPECT_EQ(created.Title, title);
        EXPECT_FALSE(created.Lossy);
    }
}

// libical's writer drops backspace, form feed and a carriage return inside a line from every value,
// so a task holding one is lossy and left as it is: an edit would change its UID (the third
// finding) or other values nobody edited. What libical writes itself is not lossy (the fourth).
TEST(ICalTitle, ATaskWhoseValuesTheWriterWouldChangeIsNotEdited) {
    const auto withTodo = [](const std::string& Lines, const std::string& End) {
        return "BEGIN:VCALENDAR" + End + "VERSION:2.0" + End + "BEGIN:VTODO" + End + Lines + "END:VTODO" +
               End + "END:VCALENDAR" + End;
    };
    const struct {
        std::string Data;
        bool Lossy;
    } cases[] = {
        {withTodo("UID:lons back\rtogeth:abc\r\nSUMMARY:Old\r\n", "\r\n"), true},
        {withTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:one\btwo\r\n", "\r\n"), true},
        {withTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:page\fbreak\r\n", "\r\n"), true},
        {withTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:a\r\rb\r\n", "\r\n"), true},
        // The reader turns the escape \r into a carriage return (the seventh finding), \b into a
        // backspace (the eighth) and \f into a form feed; an escaped backslash before an r is none.
        {withTodo("UID:a\\Rb\r\nSUMMARY:Old\r\n", "\r\n"), true},
        {withTodo("UID:task-1\\BEG\r\nSUMMARY:Old\r\n", "\r\n"), true},
        {withTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:a\\fb\r\n", "\r\n"), true},
        {withTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:a\\rb\r\n", "\r\n"), true},
        {withTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:a\\\\rb\r\n", "\r\n"), false},
        // An escape whose backslash ends a folded line is one all the same.
        {withTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:a\\\r\n b\r\n", "\r\n"), true},
        // Carriage returns before the line feed end the line; libical's folding writes two.
        {withTodo("UID:u\r\r\nSUMMARY:Old\r\r\n \r\n", "\r\n"), false},
        {withTodo("UID:u\r\nSUMMARY:Old\r\nDESCRIPTION:tab\tand\\nline\r\n", "\r\n"), false},
        // Line ends of LF alone, as some servers store them, lose nothing.
        {withTodo("UID:u\nSUMMARY:Old\n", "\n"), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Data);
        TICalTask task;
        ASSERT_EQ(ReadICalTask(testCase.Data, task), TICalKind::Task);
        EXPECT_EQ(task.Lossy, testCase.Lossy);
        if (testCase.Lossy) {
            EXPECT_THROW(EditICalTask(testCase.Data, "New", false, false), std::runtime_error);
            continue;
        }
        const std::optional<std::string> edited = EditICalTask(testCase.Data, "New", false, false);
        ASSERT_TRUE(edited);
        TICalTask after;
        ASSERT_EQ(ReadICalTask(*edited, after), TICalKind::Task);
        EXPECT_EQ(after.UID, task.UID);
        EXPECT_EQ(after.Title, "New");
    }
}

// What libical's writer makes of these it does not read back as it read them, so they are not
// edited: a UID read as a value beginning with a blank (a tab, then an escaped X) that the written
// form loses, which would change the UID (the fifth finding); a calendar whose written form cannot
// be read at all (the sixth, which ended the process).
TEST(ICalTitle, ATaskThatTheWriterWouldNotGiveBackAsReadIsNotEdited) {
    const std::string cases[] = {
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:\t\\Xuid\r\nSUMMARY:Old\r\nEND:VTODO\r\n"
        "END:VCALENDAR\r\n",
        "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:lnes ba\r\nEND:\r\nEND:\x9F"
        "ALENDAR\r\nBEGIN:RTDDO\r\nEND:CALENDAR\r",
    };
    for (const std::string& data : cases) {
        SCOPED_TRACE(data);
        TICalTask task;
        ASSERT_EQ(ReadICalTask(data, task), TICalKind::Task);
        EXPECT_THROW(EditICalTask(data, "New", true, true), std::runtime_error);
    }
}

} // namespace
} // namespace kelvora::test
