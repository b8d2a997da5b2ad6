#pragma once
// The keys read from the terminal that the program has not taken yet. Owned by the terminal host on
// the program thread.
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace tongen {

// What a PC's keyboard buffer holds: keys typed while the program is busy beyond this are dropped.
inline constexpr std::size_t typeAheadKeys = 15;

class TypeAhead {
  public:
    // A key as it was read. One typed while the program is busy (a note sounding, a wait for room in
    // the tone queue) is dropped when typeAheadKeys typed keys already wait, as the PC drops it; so
    // a held key's auto-repeat cannot pile up a backlog that outlasts the key. Pasted text is text
    // and never dropped, and neither is a key read while the program polls for keys itself: what
    // arrives then in one burst is what the program asked for.
    void add(std::string key, bool pasted, bool busy) {
        if (busy && !pasted && typed_ >= typeAheadKeys) return;
        if (!pasted) ++typed_;
        keys_.emplace_back(std::move(key), pasted);
    }
    bool take(std::string& key) {
        if (keys_.empty()) return false;
        key = std::move(keys_.front().first);
        if (!keys_.front().second) --typed_;
        keys_.pop_front();
        return true;
    }
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }

  private:
    std::deque<std::pair<std::string, bool>> keys_;  // each key and whether it was pasted
    std::size_t typed_ = 0;                          // keys_ entries not pasted
};

}  // namespace tongen
