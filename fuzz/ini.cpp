// The INI reader on arbitrary files: reading never fails, and a value written under a plain section
// and key reads back as written while every other value read before stays as it was.
#include "shell/Ini.h"
#include "FuzzSupport.h"
#include "platform/Files.h"
#include "shell/TextUtils.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace kelvora;

namespace {

// A name of letters and digits, as the program's own sections and keys are.
std::string PlainName(FuzzedDataProvider& In) {
    std::string name = In.ConsumeRandomLengthString(12);
    for (char& c : name)
        c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[static_cast<unsigned char>(c) %
                                                                             62];
    return name.empty() ? "k" : name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static const std::string& dir = fuzz::PrepareDataDir();
    FuzzedDataProvider in(Data, Size);
    // Any section and key to look up, and a plain one to write.
    const std::string otherSection = in.ConsumeRandomLengthString(16);
    const std::string otherKey = in.ConsumeRandomLengthString(16);
    const std::string section = PlainName(in);
    const std::string key = PlainName(in);
    const std::string value = "v" + std::to_string(in.ConsumeIntegral<std::uint16_t>());
    const std::string path = dir + "fuzz.ini";
    WriteFileAtomic(path, in.ConsumeRemainingBytesAsString(), 0600);

    TIniFile ini(path);
    const std::string other = ini.ReadString(otherSection, otherKey, "\x01");
    ReadInteger(other, IniInteger);
    ini.ReadInteger(otherSection, otherKey, -1);
    ini.ValueExists(section, key);
    ini.ReadString(section, key, "");

    ini.WriteString(section, key, value);
    if (ini.ReadString(section, key, "") != value)
        fuzz::Violated("a written value does not read back before saving");
    ini.UpdateFile();
    const TIniFile again(path);
    if (again.ReadString(section, key, "") != value || !again.ValueExists(section, key))
        fuzz::Violated("a written value does not read back from the file");
    const bool sameEntry = SameTextAscii(otherSection, section) && SameTextAscii(otherKey, key);
    if (!sameEntry && again.ReadString(otherSection, otherKey, "\x01") != other)
        fuzz::Violated("writing one value changed another");
    return 0;
}
