#pragma once
// Virtual time in timer periods, as a host that waits on it sees it: the headless console host advances
// it where a real host would sleep. The speaker's virtual clock is the one implementation.
#include <cstdint>

namespace tongen {

class VirtualTime {
  public:
    virtual std::int64_t nowPeriods() const = 0;
    virtual void advanceTo(std::int64_t periods) = 0;

  protected:
    ~VirtualTime() = default;
};

}  // namespace tongen
