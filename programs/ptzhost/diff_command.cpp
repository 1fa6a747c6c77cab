// ptzhost diff: one corpus of calls, made from the drivers' own capabilities,
// through two drivers side by side (the .so and the DLL of one source, or two
// versions of a driver), and each difference of result or bytes reported.
#include "descriptors/capabilities.h"
#include "ptzhost/commands.h"
#include "ptzhost/transcript.h"
#include "session/operation.h"
#include "text/bytes_text.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <sstream>

namespace ptzhost {

namespace {

using pddll::host::CallResult;
using pddll::host::Capabilities;
using pddll::host::DriverSession;
using pddll::host::Operation;

// Instance k gets the host context kContextBase + k, so that a callback
// carrying another instance's context shows as a difference.
constexpr uint64_t kContextBase = 0xC0FFEE00;

// Presets beyond this many are sampled: the first and last half of it.
constexpr int64_t kMostPresets = 1024;

// What the corpus does, one call at a time.
struct Item {
    enum Kind { open, call, close } kind = call;
    int instance = 1;
    Operation operation;
};

// A parameter's sample values, beside its default: numbers around the small
// bounds drivers keep, the int32 edges and one past them, and texts that are
// no number at all.
const char *const kParameterSamples[] = {"",   "0",   "1",     "2",          "3",           "5",          "7",
                                         "9",  "10",  "99",    "255",        "256",         "-1",         "65536",
                                         "2147483647", "-2147483648", "2147483648", "abc", " 1", "1 ", "+1", "01"};
// A text box's: texts of every kind, and numbers (a box may take a
// position, an angle or a count) around the usual turns and bounds.
const char *const kTextSamples[] = {"",  "A", "Hi!", "Hello world", "0123456789abcdef", "0123456789abcdefg",
                                    "a text of forty characters, all printed", "tab\there", "a \"quote\"",
                                    "\xC3\xA9t\xC3\xA9", "\x01\x7F", "0", "1", "5", "-1", "-90", "90", "100",
                                    "180", "255", "256", "359", "360", "370", "725", "1000", "65535", "65536",
                                    "2147483647", "-2147483648", "1.5", " 7"};
const int32_t kMoveValues[] = {INT32_MIN, -65536, -100, -1, 0, 1, 100, 65536, INT32_MAX};

// Both drivers' capabilities as one: a preset, aux index, parameter or
// control either advertises is in the corpus.
struct Advertised {
    std::set<int64_t> presets;
    std::set<int32_t> aux;
    std::map<std::string, std::string> parameters;  // name: default
    std::map<std::string, pddll::host::Control> controls;
    bool presetsSampled = false;
};

void addCapabilities(Advertised &all, const Capabilities &caps) {
    if (caps.presets) {
        const int64_t first = caps.presets->first, last = caps.presets->last;
        for (int64_t p = first; p <= last; ++p) {
            if (last - first + 1 > kMostPresets && p == first + kMostPresets / 2) {
                p = last - kMostPresets / 2;  // the middle left out
                all.presetsSampled = true;
            }
            all.presets.insert(p);
        }
    }
    for (const auto &aux : caps.aux) all.aux.insert(aux.index);
    for (const auto &parameter : caps.parameters) all.parameters.emplace(parameter.name, parameter.defaultValue);
    for (const auto &control : caps.controls) all.controls.emplace(control.id, control);
}

// The values just outside a set, each end, when they are 32-bit.
std::vector<int32_t> withEnds(const std::set<int64_t> &values) {
    std::vector<int32_t> out;
    if (values.empty()) return {0, 1};
    if (*values.begin() > INT32_MIN) out.push_back(static_cast<int32_t>(*values.begin() - 1));
    for (int64_t v : values) out.push_back(static_cast<int32_t>(v));
    if (*values.rbegin() < INT32_MAX) out.push_back(static_cast<int32_t>(*values.rbegin() + 1));
    return out;
}

std::vector<std::string> controlSamples(const pddll::host::Control &control) {
    if (control.type == "button") return {"", "1", "0"};
    if (control.type == "combobox") {
        std::vector<std::string> samples;
        int64_t highest = -1;
        for (const auto &choice : control.choices) {
            samples.push_back(choice.key);
            if (const auto key = pddll::host::parseInt32(choice.key)) highest = std::max<int64_t>(highest, *key);
        }
        for (const char *other : {"", "x", "-1"}) samples.emplace_back(other);
        if (highest < INT32_MAX) samples.push_back(std::to_string(highest + 1));
        return samples;
    }
    return {std::begin(kTextSamples), std::end(kTextSamples)};
}

std::vector<Item> corpus(const Advertised &all) {
    std::vector<Item> items;
    auto call = [&](int instance, Operation operation) { items.push_back({Item::call, instance, std::move(operation)}); };
    const int32_t firstPreset = all.presets.empty() ? 1 : static_cast<int32_t>(*all.presets.begin());
    const int32_t lastPreset = all.presets.empty() ? 1 : static_cast<int32_t>(*all.presets.rbegin());
    const int32_t firstAux = all.aux.empty() ? 1 : *all.aux.begin();
    // A call whose bytes show what a parameter changed.
    auto probe = [&](int instance) {
        call(instance, Operation::gotoPresetNumber(firstPreset));
        call(instance, Operation::movement(1, -1, 1));
    };

    // One instance.
    items.push_back({Item::open, 1, {}});
    for (int32_t p : withEnds(all.presets)) {
        call(1, Operation::gotoPresetNumber(p));
        call(1, Operation::storePresetNumber(p));
    }
    for (int32_t edge : {INT32_MIN, 0, INT32_MAX}) {
        call(1, Operation::gotoPresetNumber(edge));
        call(1, Operation::storePresetNumber(edge));
        call(1, Operation::auxIndex(edge));
    }
    for (int32_t index : withEnds({all.aux.begin(), all.aux.end()})) call(1, Operation::auxIndex(index));
    for (const auto &[code, argument] : std::vector<std::pair<int32_t, int32_t>>{
             {0, 0}, {1, 1}, {101, 1}, {105, firstPreset}, {-1, 1}, {INT32_MAX, 0}, {INT32_MIN, 0}}) {
        call(1, Operation::command(code, argument));
    }
    for (const auto &[name, defaultValue] : all.parameters) {
        call(1, Operation::eventNamed(name, defaultValue));
        probe(1);
        for (const char *sample : kParameterSamples) {
            call(1, Operation::eventNamed(name, sample));
            probe(1);
        }
        call(1, Operation::eventNamed(name, defaultValue));
    }
    for (const auto &[id, control] : all.controls) {
        for (const auto &sample : controlSamples(control)) call(1, Operation::eventNamed(id, sample));
    }
    call(1, Operation::eventNamed("no such name", "1"));
    call(1, Operation::eventNamed("", ""));
    for (int32_t pan : kMoveValues) {
        for (int32_t tilt : kMoveValues) {
            for (int32_t zoom : kMoveValues) call(1, Operation::movement(pan, tilt, zoom));
        }
    }
    items.push_back({Item::close, 1, {}});

    // Two instances at once: what one is told, the other does not take up.
    items.push_back({Item::open, 2, {}});
    items.push_back({Item::open, 3, {}});
    for (const auto &[name, defaultValue] : all.parameters) {
        for (const char *sample : {"2", "3"}) {
            call(2, Operation::eventNamed(name, sample));
            probe(3);
            probe(2);
        }
        call(2, Operation::eventNamed(name, defaultValue));
    }
    for (int32_t value : {INT32_MIN, -1, 0, 1, INT32_MAX}) {
        call(2, Operation::movement(value, value, value));
        call(3, Operation::movement(value == INT32_MIN ? INT32_MAX : -value, value, 0));
    }
    call(2, Operation::gotoPresetNumber(firstPreset));
    call(3, Operation::storePresetNumber(lastPreset));
    call(3, Operation::auxIndex(firstAux));
    items.push_back({Item::close, 3, {}});
    probe(2);  // the other instance's release leaves this one as it was
    items.push_back({Item::close, 2, {}});
    return items;
}

// One driver's side of the comparison: its session and open instances.
class Side {
public:
    Side(const std::string &driver, const SessionFlags &flags) {
        session_ = pddll::host::openDriverSession(driver, sessionOptions(flags));
        requireCode(*session_, {"pddll_getModelList", "pddll_getCapabilities", "pddll_getIcon", "pddll_init",
                                "pddll_release", "pddll_execute", "pddll_movePtz", "pddll_handleEvent"});
    }

    DriverSession &session() { return *session_; }

    // The item's outcome; throws DriverFault. An open that gives no handle
    // leaves the instance unusable: its calls are then not made.
    CallOutcome perform(const Item &item) {
        CallResult result;
        const uint64_t context = kContextBase + static_cast<uint64_t>(item.instance);
        switch (item.kind) {
            case Item::open: {
                result = session_->init(context, 0, 0, 0);
                handles_[item.instance] = static_cast<uint64_t>(result.value);
                CallOutcome outcome = labelled(result, false);
                outcome.result = result.value != 0 ? 1 : 0;  // a handle or none, not its value
                return outcome;
            }
            case Item::close:
                result = handle(item) == 0 ? CallResult{} : session_->release(handle(item));
                handles_.erase(item.instance);
                return labelled(result, false);
            case Item::call:
                if (handle(item) == 0) return {};
                return labelled(pddll::host::apply(*session_, handle(item), item.operation), true);
        }
        return {};
    }

    // Ends the session; what the driver did besides its calls is reported.
    int finish(std::ostream &out, const std::string &label) {
        std::ostringstream said;
        const int status = finishSession(*session_, said);
        if (!said.str().empty()) out << label << ": " << said.str();
        return status;
    }

private:
    uint64_t handle(const Item &item) const {
        const auto found = handles_.find(item.instance);
        return found == handles_.end() ? 0 : found->second;
    }

    // Each callback's context as the instance it belongs to.
    static CallOutcome labelled(const CallResult &result, bool withResult) {
        CallOutcome outcome = outcomeOf(result, withResult);
        for (size_t i = 0; i < outcome.callbacks.size(); ++i) {
            const uint64_t context = result.callbacks[i].context;
            outcome.callbacks[i].context = context > kContextBase && context <= kContextBase + 3
                                               ? "instance " + std::to_string(context - kContextBase)
                                               : "no instance (" + pddll::host::hexWord(context) + ")";
        }
        return outcome;
    }

    std::unique_ptr<DriverSession> session_;
    std::map<int, uint64_t> handles_;
};

std::string itemName(const Item &item) {
    const std::string instance = "instance " + std::to_string(item.instance) + ": ";
    if (item.kind == Item::open) return instance + "pddll_init";
    if (item.kind == Item::close) return instance + "pddll_release";
    TranscriptEntry entry;
    entry.step.operation = item.operation;
    return instance + entryLine(entry);
}

std::string sizeText(size_t bytes) { return std::to_string(bytes) + " byte" + (bytes == 1 ? "" : "s"); }

// The descriptors both drivers give with no instance open, compared.
size_t compareDescriptors(Side &a, Side &b, std::ostream &out) {
    size_t differing = 0;
    auto models = [](Side &side) {
        std::vector<std::string> names;
        for (const auto &name : side.session().modelList().names) names.push_back(pddll::host::escaped(name.text));
        return names;
    };
    const auto modelsA = models(a), modelsB = models(b);
    if (modelsA != modelsB) {
        ++differing;
        out << "model list:\n  A " << pddll::host::listed(modelsA) << "\n  B " << pddll::host::listed(modelsB) << '\n';
    }
    const std::string capsA = a.session().capabilities().text, capsB = b.session().capabilities().text;
    if (capsA != capsB) {
        ++differing;
        CallOutcome one, other;
        one.callbacks.push_back({pddll::host::CallbackKind::sendData, capsA, "", "", ""});
        other.callbacks.push_back({pddll::host::CallbackKind::sendData, capsB, "", "", ""});
        std::string said = outcomeDifference(one, other, "A", "B");
        out << "capabilities document:" << said.substr(said.find('\n')) ;
    }
    const auto iconA = a.session().icon(), iconB = b.session().icon();
    if (iconA.size != iconB.size || iconA.bytes != iconB.bytes) {
        ++differing;
        size_t at = 0;
        while (at < iconA.bytes.size() && at < iconB.bytes.size() && iconA.bytes[at] == iconB.bytes[at]) ++at;
        out << "icon: A " << sizeText(iconA.bytes.size()) << ", B " << sizeText(iconB.bytes.size())
            << ", first difference at byte " << at + 1 << '\n';
    }
    return differing;
}

}  // namespace

int diff(const DiffOptions &options, std::ostream &out) {
    Side a(options.driverA, options.sessionA), b(options.driverB, options.sessionB);
    out << "A: " << pddll::host::escaped(options.driverA) << "\nB: " << pddll::host::escaped(options.driverB) << '\n';
    size_t differing = compareDescriptors(a, b, out);

    Advertised all;
    addCapabilities(all, pddll::host::readCapabilities(a.session().capabilities().text));
    addCapabilities(all, pddll::host::readCapabilities(b.session().capabilities().text));
    const std::vector<Item> items = corpus(all);
    if (all.presetsSampled) out << "(the preset range is wide: its first and last " << kMostPresets / 2 << " presets are called)\n";

    size_t compared = 0, differingCalls = 0;
    for (const Item &item : items) {
        CallOutcome outcomeA, outcomeB;
        std::string failed;
        try {
            failed = "A";
            outcomeA = a.perform(item);
            failed = "B";
            outcomeB = b.perform(item);
        } catch (const pddll::host::DriverFault &fault) {
            out << pddll::host::escaped(itemName(item)) << ": " << failed << " failed: " << pddll::host::escaped(fault.what())
                << "\nthe calls after it were not made\n";
            a.session().close();
            b.session().close();
            return kExitFailed;
        }
        ++compared;
        if (item.kind == Item::open && (outcomeA.result == 0 || outcomeB.result == 0)) {
            // No instance to compare on: said at once, whatever the rest shows.
            out << pddll::host::escaped(itemName(item)) << ": " << (outcomeA.result == 0 && outcomeB.result == 0 ? "A and B return" :
                                              outcomeA.result == 0 ? "A returns" : "B returns")
                << " no handle; that instance's calls are not made\n";
            ++differingCalls;
            continue;
        }
        const std::string difference = outcomeDifference(outcomeA, outcomeB, "A", "B");
        if (difference.empty()) continue;
        ++differingCalls;
        if (options.shown == 0 || differingCalls <= options.shown) {
            out << pddll::host::escaped(itemName(item)) << '\n' << difference;
        } else if (differingCalls == options.shown + 1) {
            out << "(more differences are counted, not shown: --shown 0 shows them all)\n";
        }
    }
    const int statusA = a.finish(out, "A"), statusB = b.finish(out, "B");
    differing += differingCalls;
    out << compared << " calls compared in one instance and in two: " << differingCalls << " differ";
    if (differing > differingCalls) out << "; and " << differing - differingCalls << " of the descriptors";
    out << '\n';
    if (differing > 0) return kExitFailed;
    return statusA != kExitOk || statusB != kExitOk ? kExitFailed : kExitOk;
}

}  // namespace ptzhost
