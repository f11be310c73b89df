/*
 * Deletes completed tasks from a cloud backend's cached lists and parses times of day. CleanNow
 * builds a backend and syncs it; only if the sync succeeds does it run RunCleaner. RunCleaner
 * takes the lists named in the comma-separated CleanerLists setting, or all lists when it is
 * empty, and hands each to CleanList. The first refused deletion or bad list ID stops the run,
 * with its code and a message ending in CleanerAbortNotice. TryStrToTime reads times through
 * TTimeScanner, a cursor over the text.
 */
#include "schedule/Cleaner.h"

#include "backends/CloudFactory.h"
#include "shell/TextUtils.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kelvora {

namespace {

constexpr std::int32_t CleanerOK = 200;
constexpr std::int32_t CleanerBadListID = 901;
// A deletion refused with 200 (anything but 204 stops the run) would otherwise read as a completed
// run to every caller that checks for 200.
constexpr std::int32_t CleanerRefusedWith200 = 902;
constexpr std::int32_t DeleteOK = 204;
constexpr std::int32_t SyncOK = 200;
constexpr std::int32_t SyncBadRequest = 400;

std::string WithAbortNotice(std::string Text) {
    Text += CleanerAbortNotice;
    return Text;
}

// Deletes the completed tasks of the cached list at `Index`. False, with the result filled in, at
// the first deletion that is refused. The counts are taken when the loop starts; Delete leaves the
// cache as it is.
bool CleanList(TCloudBackend& Client, std::size_t Index, TCleanerResult& Result,
               const TCleanerProgress& OnDeleted) {
    // Lists() is read again at each step and indexed with at(), so an index outside the cache
    // throws std::out_of_range instead of reading past it.
    const std::size_t count = Client.Lists().at(Index).Tasks.size();
    for (std::size_t t = 0; t < count; ++t) {
        const TTask& task = Client.Lists().at(Index).Tasks.at(t);
        if (!task.Completed)
            continue;
        // OnDeleted receives a copy taken before Delete, not a reference into the backend's cache.
        const TTask copy = task;
        const std::int64_t id = task.ID;
        const TWLResult deleted = Client.Delete(id);
        if (deleted.Code != DeleteOK) {
            // Codes pass through unchanged except 200: a 404 stays 404, while 200 becomes 902.
            Result.Code = deleted.Code == CleanerOK ? CleanerRefusedWith200 : deleted.Code;
            Result.Msg = WithAbortNotice("Wunderlist returned an Error in Task " + std::to_string(id) + ": " +
                                         deleted.Text);
            return false;
        }
        if (OnDeleted)
            OnDeleted(copy);
    }
    return true;
}

class TTimeScanner {
public:
    explicit TTimeScanner(std::string_view Text) : FText(Text) {}

    void SkipBlanks() {
        while (FPos < FText.size() && FText[FPos] == ' ')
            ++FPos;
    }

    bool ScanDesignator(std::string_view Designator) {
        SkipBlanks();
        // substr stops at the end of the text, so a shorter remainder never matches; the ASCII
        // comparison lets 'pm' match 'PM'.
        if (!SameTextAscii(FText.substr(FPos, Designator.size()), Designator))
            return false;
        FPos += Designator.size();
        return true;
    }

    bool ScanChar(char C) {
        // Unlike the number and designator scans, this skips no blanks, so '12 :30' fails at the
        // end check.
        if (FPos >= FText.size() || FText[FPos] != C)
            return false;
        ++FPos;
        return true;
    }

    // Decimal digits after optional blanks; values beyond any field's range are kept just above it.
    std::optional<int> ScanNumber() {
        SkipBlanks();
        const std::size_t start = FPos;
        int value = 0;
        while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9') {
            // Clamping at 100000 keeps the int from overflowing; the range check in TryStrToTime
            // then rejects such a value, as with '99999999999' for an hour.
            value = std::min(value * 10 + (FText[FPos] - '0'), 100000);
            ++FPos;
        }
        if (FPos == start)
            return std::nullopt;
        return value;
    }

    bool AtEnd() const { return FPos == FText.size(); }

private:
    std::string_view FText;
    std::size_t FPos = 0;
};

// The regional designators are the English ones on this platform; either is read in any case.
constexpr std::string_view MorningDesignator = "AM";
constexpr std::string_view AfternoonDesignator = "PM";

// 0 for a morning designator, 12 for an afternoon one, nullopt for none.
std::optional<int> ScanDesignator(TTimeScanner& Scanner) {
    if (Scanner.ScanDesignator(MorningDesignator))
        return 0;
    if (Scanner.ScanDesignator(AfternoonDesignator))
        return 12;
    return std::nullopt;
}

} // namespace

TCleanerResult RunCleaner(TCloudBackend& Client, TSettings Settings) {
    return RunCleaner(Client, std::move(Settings), {});
}

TCleanerResult RunCleaner(TCloudBackend& Client, TSettings Settings, const TCleanerProgress& OnDeleted) {
    TCleanerResult result{CleanerOK, "OK"};
    const std::vector<std::string> items = SplitText(Settings.CleanerLists, ',', true);
    // An empty setting cleans every cached list in order.
    if (items.empty()) {
        const std::size_t lists = Client.Lists().size();
        for (std::size_t i = 0; i < lists; ++i)
            if (!CleanList(Client, i, result, OnDeleted))
                return result;
        return result;
    }
    for (const std::string& item : items) {
        const std::optional<std::int32_t> id = StrToInt32(item);
        if (!id) {
            result.Code = CleanerBadListID;
            result.Msg = WithAbortNotice("Not a valid List ID: " + item);
            return result;
        }
        bool found = false;
        const std::size_t lists = Client.Lists().size();
        // Every list with the ID is cleaned, not only the first; deletions made for earlier items
        // stay done when a later item fails.
        for (std::size_t i = 0; i < lists; ++i) {
            if (Client.Lists().at(i).ID != *id)
                continue;
            found = true;
            if (!CleanList(Client, i, result, OnDeleted))
                return result;
        }
        if (!found) {
            result.Code = CleanerBadListID;
            result.Msg = WithAbortNotice("List not found: " + item);
            return result;
        }
    }
    return result;
}

std::string CleanNow(const TSettings& Settings, const TCloudSettings& Cloud,
                     const TCleanerProgress& OnDeleted) {
    const std::unique_ptr<TCloudBackend> client = MakeCloudBackend(Settings, Cloud);
    const TWLResult synced = client->Sync();
    // The cleaner works on the cached lists, so it runs only after a sync that answered 200.
    if (synced.Code == SyncOK) {
        const TCleanerResult cleaned = RunCleaner(*client, Settings, OnDeleted);
        // An empty string means success; otherwise the cleaner's message is returned.
        return cleaned.Code == CleanerOK ? std::string() : cleaned.Msg;
    }
    if (synced.Code == SyncBadRequest)
        return std::string(BadRequestText);
    return std::string(CloudErrorText) + synced.Text;
}

std::optional<TTimeOfDay> TryStrToTime(std::string_view Text) {
    TTimeScanner scanner(Text);
    std::optional<int> base = ScanDesignator(scanner);
    const std::optional<int> hour = scanner.ScanNumber();
    if (!hour)
        return std::nullopt;
    TTimeOfDay time;
    time.Hour = *hour;
    if (scanner.ScanChar(':')) {
        const auto minute = scanner.ScanNumber();
        if (!minute)
            return std::nullopt;
        time.Minute = *minute;
        if (scanner.ScanChar(':')) {
            const auto second = scanner.ScanNumber();
            if (!second)
                return std::nullopt;
            time.Second = *second;
            if (scanner.ScanChar('.')) {
                const auto millisecond = scanner.ScanNumber();
                if (!millisecond)
                    return std::nullopt;
                time.Millisecond = *millisecond;
            }
        }
    }
    // The designator may come before or after the number, but only once: 'AM 3 PM' leaves 'PM'
    // unread and fails at the end check.
    if (!base)
        base = ScanDesignator(scanner);
    if (base) {
        // With a designator the hour must be 1 to 12: '12 AM' gives 0, '12 PM' gives 12, '3 PM'
        // gives 15, and '0 AM' is refused.
        if (time.Hour == 0 || time.Hour > 12)
            return std::nullopt;
        time.Hour = time.Hour % 12 + *base;
    }
    scanner.SkipBlanks();
    if (!scanner.AtEnd())
        return std::nullopt;
    // Without a designator, hours of 24 and above fail here, and minutes, seconds and milliseconds
    // keep their usual ranges.
    if (time.Hour > 23 || time.Minute > 59 || time.Second > 59 || time.Millisecond > 999)
        return std::nullopt;
    return time;
}

TTimeOfDay StrToTime(std::string_view Text) {
    const auto time = TryStrToTime(Text);
    if (!time)
        throw std::invalid_argument("'" + std::string(Text) + "' is not a valid time");
    return *time;
}

} // namespace kelvora
