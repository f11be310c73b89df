#include "schedule/Cron.h"

#include "platform/Clock.h"
#include "shell/TextUtils.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kelvora {

namespace {

// Ranges are matched by their bounds; only the text form lists their values, and a text of more
// values than this is refused rather than built.
constexpr std::int64_t MaxExpandedValues = 100000;

// A modulo element stands for values of this span in every field.
constexpr int ModuloFirst = 0;
constexpr int ModuloLast = 59;

struct TRange {
    std::int32_t Low = 0;
    std::int32_t High = 0;
};

// The bounds of a range element (text before and after its first "-"); nullopt for an element
// that is no range. A second "-" stays in the upper bound and fails its conversion.
std::optional<TRange> ScanRange(std::string_view Element) {
    const std::size_t dash = Element.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    TRange range;
    range.Low = StrToInt32OrThrow(Element.substr(0, dash));
    range.High = StrToInt32OrThrow(Element.substr(dash + 1));
    return range;
}

// The divisor of a modulo element: the text after the first "/" once the first backslash has
// become a "/"; nullopt for an element that is no modulo.
std::optional<std::int32_t> ScanModulo(std::string_view Element) {
    std::string text(Element);
    const std::size_t backslash = text.find('\\');
    if (backslash != std::string::npos)
        text[backslash] = '/';
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    const std::int32_t divisor = StrToInt32OrThrow(std::string_view(text).substr(slash + 1));
    if (divisor == 0)
        throw TDivByZeroError();
    return divisor;
}

bool ModuloHolds(std::int32_t Divisor, int Value) {
    return Value >= ModuloFirst && Value <= ModuloLast && Value % Divisor == 0;
}

std::string Join(const std::vector<std::string>& Items) {
    std::string out;
    for (std::size_t i = 0; i < Items.size(); ++i) {
        if (i > 0)
            out += ',';
        out += Items[i];
    }
    return out;
}

enum TElementKind : std::uint8_t { ekText, ekRange, ekModulo };

struct TCronElement {
    TElementKind Kind = ekText;
    std::string Text;         // ekText: matches the value with exactly this decimal text
    TRange Range;             // ekRange
    std::int32_t Divisor = 1; // ekModulo
};

struct TCronField {
    bool Any = false;
    std::vector<TCronElement> Elements;

    bool Matches(int Value) const {
        if (Any)
            return true;
        const std::string text = std::to_string(Value);
        for (const TCronElement& e : Elements) {
            switch (e.Kind) {
            case ekText:
                if (e.Text == text)
                    return true;
                break;
            case ekRange:
                if (Value >= e.Range.Low && Value <= e.Range.High)
                    return true;
                break;
            case ekModulo:
                if (ModuloHolds(e.Divisor, Value))
                    return true;
                break;
            }
        }
        return false;
    }
};

// Whether ExpandRanges followed by ExpandModulo turns the field into exactly "*": each expansion
// splits and joins again, so an empty range and an empty last item drop out ("*," and "*,50-10"
// are "*"). A range with values and a modulo element always leave digits behind.
bool ExpandsToStar(const std::vector<TCronElement>& Elements) {
    std::vector<std::string> items;
    for (const TCronElement& e : Elements) {
        if (e.Kind != ekRange)
            items.push_back(e.Text);
        else
            items.emplace_back(e.Range.High < e.Range.Low ? "" : "0");
    }
    const std::vector<std::string> expanded = SplitText(Join(items), ',', false);
    return expanded.size() == 1 && expanded.front() == "*";
}

// Reads a field the way ExpandRanges followed by ExpandModulo would, in the same order of
// conversions (every range of the field before any modulo), so the same element fails first.
TCronField ParseField(std::string_view Field) {
    TCronField parsed;
    for (std::string& element : SplitText(Field, ',', false)) {
        TCronElement e;
        if (const auto range = ScanRange(element)) {
            e.Kind = ekRange;
            e.Range = *range;
        } else {
            e.Text = std::move(element);
        }
        parsed.Elements.push_back(std::move(e));
    }
    for (TCronElement& e : parsed.Elements) {
        if (e.Kind != ekText)
            continue;
        if (const auto divisor = ScanModulo(e.Text)) {
            e.Kind = ekModulo;
            e.Divisor = *divisor;
        }
    }
    parsed.Any = ExpandsToStar(parsed.Elements);
    return parsed;
}

char UpperAsciiChar(char C) {
    return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C;
}

std::size_t FindIgnoringCase(std::string_view Text, std::string_view Name) {
    if (Name.size() > Text.size())
        return std::string_view::npos;
    for (std::size_t i = 0; i + Name.size() <= Text.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < Name.size() && same; ++k)
            same = UpperAsciiChar(Text[i + k]) == UpperAsciiChar(Name[k]);
        if (same)
            return i;
    }
    return std::string_view::npos;
}

// German names first, then the English ones that differ; each replaces its first occurrence
// only, in this order, so a later name can be found in text an earlier replacement produced.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> WeekdayNames{{
    {"Mo", "1"},
    {"Di", "2"},
    {"Mi", "3"},
    {"Do", "4"},
    {"Fr", "5"},
    {"Sa", "6"},
    {"So", "7"},
    {"Tu", "2"},
    {"We", "3"},
    {"Th", "4"},
    {"Su", "7"},
}};

void ReplaceWeekdayNames(std::string& Field) {
    for (const auto& [name, number] : WeekdayNames) {
        const std::size_t at = FindIgnoringCase(Field, name);
        if (at != std::string::npos)
            Field.replace(at, name.size(), number);
    }
}

constexpr std::size_t CronFieldCount = 5;
constexpr std::size_t WeekdaysField = 4;

// The five fields, in order; their parsed forms after the weekday names became numbers.
std::array<TCronField, CronFieldCount> ParseExpression(std::string_view Expression,
                                                       std::vector<std::string>& Fields) {
    Fields = SplitText(Expression, ' ', false);
    if (Fields.size() < CronFieldCount)
        throw std::invalid_argument("The cron expression '" + std::string(Expression) +
                                    "' does not have five fields");
    ReplaceWeekdayNames(Fields[WeekdaysField]);
    std::array<TCronField, CronFieldCount> parsed;
    for (std::size_t i = 0; i < CronFieldCount; ++i)
        parsed[i] = ParseField(Fields[i]);
    return parsed;
}

struct TFieldRange {
    const char* Name;
    int Low;
    int High;
    const char* Allowed;
};

constexpr std::array<TFieldRange, CronFieldCount> FieldRanges{{
    {"minutes", 0, 59, "0 to 59"},
    {"hours", 0, 23, "0 to 23"},
    {"days", 1, 31, "1 to 31"},
    {"months", 1, 12, "1 to 12"},
    // 0 is no day here (Sunday is 7), so it would never match.
    {"weekdays", 1, 7, "1 (Monday) to 7 (Sunday) and the names Mo to Su"},
}};

// Whether some value of the field's range matches the element, and none outside it is named.
bool ElementFits(const TCronElement& E, const TFieldRange& Range) {
    switch (E.Kind) {
    case ekText:
        for (int v = Range.Low; v <= Range.High; ++v)
            if (E.Text == std::to_string(v))
                return true;
        return false;
    case ekRange:
        return E.Range.Low >= Range.Low && E.Range.High <= Range.High;
    case ekModulo:
        for (int v = Range.Low; v <= Range.High; ++v)
            if (ModuloHolds(E.Divisor, v))
                return true;
        return false;
    }
    return false;
}

} // namespace

std::string ExpandRanges(std::string_view Field) {
    std::vector<std::string> elements = SplitText(Field, ',', false);
    for (std::string& element : elements) {
        const auto range = ScanRange(element);
        if (!range)
            continue;
        const std::int64_t count = static_cast<std::int64_t>(range->High) - range->Low + 1;
        if (count > MaxExpandedValues)
            throw std::length_error("Range too large to expand: " + element);
        std::vector<std::string> values;
        for (std::int64_t v = range->Low; v <= range->High; ++v)
            values.push_back(std::to_string(v));
        element = Join(values);
    }
    return Join(elements);
}

std::string ExpandModulo(std::string_view Field) {
    std::vector<std::string> elements = SplitText(Field, ',', false);
    for (std::string& element : elements) {
        const auto divisor = ScanModulo(element);
        if (!divisor)
            continue;
        std::vector<std::string> values;
        for (int j = ModuloFirst; j <= ModuloLast; ++j)
            if (ModuloHolds(*divisor, j))
                values.push_back(std::to_string(j));
        element = Join(values);
    }
    return Join(elements);
}

bool CronMatchesNow(std::string_view Expression) {
    return CronMatches(Expression, Clock().Now());
}

bool CronMatches(std::string_view Expression, const TDateTime& Now) {
    std::vector<std::string> fields;
    const std::array<TCronField, CronFieldCount> parsed = ParseExpression(Expression, fields);

    const std::array<int, CronFieldCount> values{Now.Minute, Now.Hour, Now.Day, Now.Month, Now.DayOfWeek};
    bool matches = true;
    for (std::size_t i = 0; i < CronFieldCount; ++i)
        matches = parsed[i].Matches(values[i]) && matches;
    return matches;
}

std::string CronRangeError(std::string_view Expression) {
    std::vector<std::string> fields;
    const std::array<TCronField, CronFieldCount> parsed = ParseExpression(Expression, fields);
    const std::vector<std::string> written = SplitText(Expression, ' ', false);
    if (fields.size() > CronFieldCount)
        return "it has more than five fields; the sixth, \"" + fields[CronFieldCount] +
               "\", would be ignored";
    for (std::size_t i = 0; i < CronFieldCount; ++i) {
        const TCronField& field = parsed[i];
        const TFieldRange& range = FieldRanges[i];
        if (field.Any)
            continue;
        // As written, weekday names included.
        const std::vector<std::string> texts = SplitText(written[i], ',', false);
        if (texts.empty())
            return std::string("the ") + range.Name + " field is empty";
        for (std::size_t k = 0; k < field.Elements.size(); ++k) {
            const TCronElement& e = field.Elements[k];
            if (e.Kind == ekRange && e.Range.High < e.Range.Low)
                return "the range \"" + texts[k] + "\" of the " + range.Name + " field holds no value";
            if (!ElementFits(e, range))
                return std::string("the ") + range.Name + " field allows " + range.Allowed + ", not \"" +
                       texts[k] + "\"";
        }
    }
    return {};
}

} // namespace kelvora
