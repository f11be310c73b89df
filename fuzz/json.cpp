// The JSON reader as the cloud client uses it: the token answer, the lists and tasks of a Sync, the
// task answer of Save; and the checker beside nlohmann's reader.
#include "FuzzSupport.h"
#include "cloud/JSONReader.h"
#include "cloud/Wunderlist.h"
#include "platform/Codepage.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

using namespace kelvora;

namespace {

// The members a Sync reads from each element of the lists and tasks answers.
void ReadElements(const std::string& Text) {
    TJSONArray elements = TJSONArray::Parse(Text);
    while (const std::optional<TJSONObject> element = elements.NextObject()) {
        if (element->GetText("type") == "list") {
            element->GetInt64("id");
            element->GetText("title");
        } else {
            element->GetInt64("id");
            element->GetText("title");
            element->GetInt64("list_id");
            element->GetBoolean("starred");
            element->GetBoolean("completed");
            element->GetInt64("revision");
        }
    }
}

// A surrogate escape: this reader reads a lone one as U+FFFD, nlohmann refuses it.
bool HasSurrogateEscape(std::string_view Text) {
    for (std::size_t i = 0; i + 2 < Text.size(); ++i)
        if (Text[i] == '\\' && Text[i + 1] == 'u' && (Text[i + 2] == 'd' || Text[i + 2] == 'D'))
            return true;
    return false;
}

// nlohmann's verdict: nothing when it refuses only a number beyond a double's range (1e400), which
// this reader takes as a number like any other.
std::optional<bool> NlohmannAccepts(const std::string& Text) {
    try {
        [[maybe_unused]] const nlohmann::json parsed = nlohmann::json::parse(Text);
        return true;
    } catch (const nlohmann::json::parse_error&) {
        return false;
    } catch (const nlohmann::json::out_of_range&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size == 0)
        return -1;
    const int mode = Data[0] % 4;
    // Every answer is read after SanitizeUtf8, as the client does.
    const std::string text =
        SanitizeUtf8(std::string_view(reinterpret_cast<const char*>(Data) + 1, Size - 1));

    bool checked = true;
    try {
        CheckJSON(text);
    } catch (const TJSONError&) {
        checked = false;
    }
    // The depth bound applies only to this reader; below it both readers must agree.
    const auto opens = std::count_if(text.begin(), text.end(), [](char C) { return C == '[' || C == '{'; });
    if (opens < MaxJSONDepth && !HasSurrogateEscape(text))
        if (const std::optional<bool> accepted = NlohmannAccepts(text); accepted && checked != *accepted)
            fuzz::Violated(checked ? "CheckJSON accepted what nlohmann refuses"
                                   : "CheckJSON refused what nlohmann accepts");

    try {
        switch (mode) {
        case 0:
            TJSONObject::Parse(text).GetText("access_token");
            break;
        case 1:
            ReadElements(text);
            break;
        case 2: {
            TTask task;
            TaskFromJSON(text, task);
            break;
        }
        case 3: {
            const TJSONObject object = TJSONObject::Parse(text);
            object.GetText("");
            object.GetInt64("id");
            object.GetBoolean("completed");
            break;
        }
        }
        if (!checked)
            fuzz::Violated("a reader took a text that CheckJSON refuses");
    } catch (const TJSONError&) {
    }
    return 0;
}
