#ifndef POSTBAG_PLATFORM_DELAY_H_
#define POSTBAG_PLATFORM_DELAY_H_

namespace postbag {

class Delay {
 public:
  virtual ~Delay() = default;
  virtual void pause(int milliseconds) = 0;
};

// A plain relative sleep. It never watches the wall clock, so it also ends
// under a clock that has been stopped or set back. A signal that the process
// handles (a stop signal) cuts it short.
class SleepDelay : public Delay {
 public:
  void pause(int milliseconds) override;
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_DELAY_H_
