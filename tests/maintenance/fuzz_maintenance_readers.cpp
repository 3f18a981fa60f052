// Feeds outside bytes to every reader of the maintenance tools: module.ini
// text (which must always write back), alert records, package-tool output,
// error-reporting addresses and command lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "maintenance/common/flagset.h"
#include "maintenance/common/record_scanner.h"
#include "maintenance/common/sentry_client.h"
#include "maintenance/iniblend/ini_file.h"
#include "maintenance/updwarden/packagemanager/debianlike.h"
#include "maintenance/updwarden/packagemanager/rhel.h"
#include "maintenance/updwarden/trigger/ossec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto ini = iniblend::IniFile::parse(text);
    // Whatever was read under the module's rules can be written back compactly.
    if (!ini.err && ini.value.serialize(false).err) std::abort();
    if (!ini.err) (void)ini.value.serialize(true);

    vexa::maint::RecordScanner alerts(text, updwarden::trigger::splitAlerts);
    while (alerts.scan()) (void)updwarden::trigger::parseAlertTimestamp(alerts.record());

    (void)updwarden::packagemanager::parseAptCachePolicy(text);
    (void)updwarden::packagemanager::parseYumList(text);
    (void)vexa::maint::Dsn::parse(std::string(text));
    (void)vexa::maint::parseDuration(text);

    std::vector<std::string> args;
    std::istringstream words{std::string(text)};
    for (std::string w; words >> w;) args.push_back(w);
    std::string s;
    bool b = false;
    uint64_t u = 0;
    vexa::maint::Duration d{};
    vexa::maint::FlagSet flags("fuzz");
    flags.addString("s", &s, "", "text");
    flags.addBool("b", &b, false, "switch");
    flags.addUint("u", &u, 0, "number");
    flags.addDuration("d", &d, {}, "time");
    std::ostringstream out;
    (void)flags.parse(args, out);
    return 0;
}
