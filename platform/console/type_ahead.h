#pragma once
// The keys read from the terminal that the program has not read yet: what a PC keeps in its keyboard
// buffer. Owned by the terminal host on the program thread. Only keys waiting here are ever dropped;
// a key the program has read is the program's (a sweep's pause, an edited line), whatever follows it.
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "platform/console.h"

namespace tongen {

// What a PC's keyboard buffer holds: keys typed while the program is busy beyond this are dropped.
inline constexpr std::size_t typeAheadKeys = 15;

class TypeAhead {
  public:
    // A key as it was read; busy: the program is not reading keys now (a note sounding, a wait for
    // room in the tone queue).
    //
    // An Escape drops every other key that waits ahead of it, since none of them has been read, and is
    // read next: the way out of the program, a sweep or the note list never waits behind a paste or a
    // held key's repeats, and is not the key a full buffer drops. Escapes ahead of it stay, each read in
    // turn, as a paused list or sweep takes one to resume and the next to leave; only where 15 Escapes
    // already wait, more than any chain of Escapes the program has, is a further one not kept. Any other
    // key read while the program is busy is dropped where typeAheadKeys keys already wait, as the PC
    // drops it, so neither a held key's auto-repeat nor a paste piles up a backlog that outlasts it; one
    // read while the program polls for keys itself is kept, so a paste into an entry that only echoes
    // arrives whole.
    void add(std::string key, bool busy) {
        if (key == keyEscape) {
            std::erase_if(keys_, [](const std::string& waiting) { return waiting != keyEscape; });
            if (keys_.size() >= typeAheadKeys) return;
        } else if (busy) {
            programBusy();
            if (keys_.size() >= typeAheadKeys) return;
        }
        keys_.push_back(std::move(key));
    }
    // The program has gone busy. Of the keys that came in one burst while it polled (a paste, a key
    // flood) it reads the first ones; for the PC the rest were still coming in, and now meet a full
    // buffer: beyond typeAheadKeys they are dropped.
    void programBusy() {
        if (keys_.size() > typeAheadKeys) keys_.resize(typeAheadKeys);
    }
    bool take(std::string& key) {
        if (keys_.empty()) return false;
        key = std::move(keys_.front());
        keys_.pop_front();
        return true;
    }
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }

  private:
    std::deque<std::string> keys_;
};

}  // namespace tongen
