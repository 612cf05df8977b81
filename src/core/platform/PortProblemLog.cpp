/*
 * Keeps one process-wide map of the latest diagnosis for each node, plus a table of listeners,
 * both in a single state object guarded by one mutex. Record stores a diagnosis and tells the
 * listeners only when it is news for that node. Clear drops a node's entry. For and All hand out
 * copies, so callers never hold references into the map. DescribePortProblem adds the port's COM
 * name from the current port map when that map lists the node.
 */
#include <map>
#include <mutex>

#include "core/platform/PortDiagnosis.h"
#include "core/platform/PortMap.h"

namespace kestrix::platform {

// Builds the whole current list on every call and matches devNode by exact string; a node the map
// does not list falls back to "node: sentence".
std::string DescribePortProblem(const PortDiagnosis& d) {
    for (const auto& entry : PortMap::Current().List())
        if (entry.devNode == d.node) return entry.comName + " (" + d.node + "): " + d.sentence;
    return d.node + ": " + d.sentence;
}

namespace {

struct LogState {
    std::mutex mutex;
    std::map<std::string, PortDiagnosis> problems;
    std::map<int, PortProblemLog::Listener> listeners;
    int nextId = 1;
};

LogState& State() {
    // Created on first use, so every entry point shares the same mutex, map and listeners.
    static LogState state;
    return state;
}

}  // namespace

void PortProblemLog::Record(const PortDiagnosis& d) {
    if (!d.NeedsUser()) return;
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.problems.find(d.node);
    // It is news when the kind changes or the holder's pid does, with no holder counting as pid 0.
    // For example, Busy with no holder, then Busy held by pid 4242, is told again; a second Busy
    // by 4242 is not.
    const bool news =
        it == s.problems.end() || it->second.problem != d.problem ||
        (it->second.holder ? it->second.holder->pid : 0) != (d.holder ? d.holder->pid : 0);
    // The entry is replaced even when nothing is told, so For and All return the newest sentence.
    s.problems[d.node] = d;
    if (!news) return;
    // Listeners run with the non-recursive mutex held, so a listener that calls back into the log
    // would block forever.
    for (auto& [id, listener] : s.listeners) listener(d);
}

void PortProblemLog::Clear(const std::string& node) {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.problems.erase(node);
}

std::optional<PortDiagnosis> PortProblemLog::For(const std::string& node) {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.problems.find(node);
    if (it == s.problems.end()) return std::nullopt;
    return it->second;
}

std::vector<PortDiagnosis> PortProblemLog::All() {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<PortDiagnosis> all;
    for (const auto& [node, d] : s.problems) all.push_back(d);
    return all;
}

int PortProblemLog::Subscribe(Listener listener) {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Ids start at 1 and are never reused, so a late Unsubscribe of an old id cannot remove a
    // newer listener.
    int id = s.nextId++;
    s.listeners[id] = std::move(listener);
    return id;
}

void PortProblemLog::Unsubscribe(int id) {
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.listeners.erase(id);
}

}  // namespace kestrix::platform
