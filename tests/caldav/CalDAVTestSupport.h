#pragma once

#include "caldav/CalDAV.h"
#include "common/DavServer.h"
#include "common/Sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kelvora::test {

// Both real servers for a whole suite; each test makes calendars of its own names.
class DavTest : public ::testing::TestWithParam<std::string> {
public:
    static void SetUpTestSuite() {
        Radicale = std::make_unique<TRadicaleServer>();
        Xandikos = std::make_unique<TXandikosServer>();
    }
    static void TearDownTestSuite() {
        Radicale.reset();
        Xandikos.reset();
    }
    static inline std::unique_ptr<TRadicaleServer> Radicale;
    static inline std::unique_ptr<TXandikosServer> Xandikos;

protected:
    DavServer& Server() const {
        return GetParam() == "Radicale" ? static_cast<DavServer&>(*Radicale)
                                        : static_cast<DavServer&>(*Xandikos);
    }
    // A calendar name no other test uses.
    std::string Unique(const std::string& Stem) { return Stem + "-" + std::to_string(++Counter); }
    TCalDAVConfig Config(const std::string& Path) const {
        return {Server().URL(Path), Server().User(), Server().Password(), Server().CAFile(),
                FBox.DataDir() + "CalDAV.ids"};
    }
    std::string Log() const {
        try {
            return FBox.ReadFile("data/Kelvora.log");
        } catch (const std::exception&) {
            return {};
        }
    }

    TSandbox FBox;
    static inline int Counter = 0;
};

inline std::string DavServerName(const ::testing::TestParamInfo<std::string>& Info) {
    return Info.param;
}

// The cached list with this title; fails the test when there is none.
inline const TList& ListTitled(const TCalDAV& Client, const std::string& Title) {
    for (const TList& list : Client.Lists())
        if (list.Title == Title)
            return list;
    ADD_FAILURE() << "no list " << Title;
    static const TList none;
    return none;
}

// A VCALENDAR with one VTODO of these extra lines.
inline std::string Todo(const std::string& UID, const std::string& Lines) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Kelvora tests//EN\r\nBEGIN:VTODO\r\nUID:" +
           UID + "\r\nDTSTAMP:20260101T080000Z\r\n" + Lines + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

} // namespace kelvora::test
