#include "caldav/ICalTask.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kelvora::test
