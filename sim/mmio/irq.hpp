// Interrupt lines between register blocks and an interrupt controller.  A
// model holds its lines and sets each whenever its state changes (QEMU's
// pl011_update, Renode's UpdateInterrupt); the board connects each line to
// the controller's input once, when it wires the chip, and polls nothing.
#pragma once

namespace sim {

// What a line drives: the NVIC's request inputs, by device interrupt number.
class IrqInput {
  public:
    // Level-sensitive: high while the block requests the interrupt.
    virtual void set_line(unsigned irq, bool high) = 0;
    // That a block drives input `irq`, so that a diagnostic can tell an
    // enabled interrupt nothing can raise.
    virtual void wire(unsigned irq) = 0;

  protected:
    ~IrqInput() = default;
};

class IrqLine {
  public:
    // Once, at wiring; the input takes the line's present level.
    void connect(IrqInput& input, unsigned irq) {
        input_ = &input;
        irq_ = irq;
        input.wire(irq);
        input.set_line(irq, high_);
    }
    // Pushed every time, changed or not: the input's own state (a pending
    // bit that a level keeps set) decides what a level that stays means.
    void set(bool high) {
        high_ = high;
        if (input_ != nullptr) input_->set_line(irq_, high);
    }
    bool high() const { return high_; }
    bool connected() const { return input_ != nullptr; }

  private:
    IrqInput* input_ = nullptr;
    unsigned irq_ = 0;
    bool high_ = false;
};

// A device interrupt as a chip's vector table names it, for the messages of
// the exception model, which knows only numbers.
struct DeviceInterrupt {
    unsigned number;
    const char* name;   // "USART0_RX"
    const char* block;  // "USART0"; "" where no public list names the line
};

}  // namespace sim
