#include "sim/buses.hpp"

#include <algorithm>
#include <limits>

#include "sim/buses_controller.hpp"

namespace sim {

namespace {

std::uint32_t bus_bit(Bus bus) {
    switch (bus) {
        case Bus::I2c:
            return SIM_BUS_I2C;
        case Bus::Spi:
            return SIM_BUS_SPI;
        case Bus::Uart:
            return SIM_BUS_UART;
    }
    return 0;
}

}  // namespace

std::optional<std::uint32_t> SimControl::read32(std::uint32_t address) {
    switch (address - SIM_CONTROL_BASE) {
        case SIM_STAYS_BUSY_OFFSET:
            return faults_.stays_busy.load();
        case SIM_ENABLE_FAULT_OFFSET:
            return faults_.enable.load();
        case SIM_CONFIG_FAULT_OFFSET:
            return faults_.config.load();
        case SIM_RESET_FAULT_OFFSET:
            return faults_.reset.load();
        case SIM_UART_INJECT_OFFSET:
            return static_cast<std::uint32_t>(uart_.received_count());
        case SIM_UART_DROPPED_OFFSET:
            return uart_.dropped();
        case SIM_BUSY_TIME_OFFSET:
            return faults_.busy_time_us.load();
        default:
            return 0;
    }
}

bool SimControl::write32(std::uint32_t address, std::uint32_t value) {
    switch (address - SIM_CONTROL_BASE) {
        case SIM_STAYS_BUSY_OFFSET:
            faults_.stays_busy.store(value & SIM_BUS_ALL);
            break;
        case SIM_ENABLE_FAULT_OFFSET:
            faults_.enable.store(value & SIM_BUS_ALL);
            break;
        case SIM_CONFIG_FAULT_OFFSET:
            faults_.config.store(value & SIM_BUS_ALL);
            break;
        case SIM_RESET_FAULT_OFFSET:
            faults_.reset.store(value & SIM_BUS_ALL);
            break;
        case SIM_UART_INJECT_OFFSET: {
            const std::uint8_t byte = static_cast<std::uint8_t>(value);
            uart_.receive({&byte, 1});
            break;
        }
        case SIM_UART_DROPPED_OFFSET:
            uart_.clear_dropped();
            break;
        case SIM_BUSY_TIME_OFFSET:
            faults_.busy_time_us.store(value);
            break;
        default:
            break;
    }
    return true;
}

struct Buses::State {
    BusFaults faults;
    I2cController i2c{faults};
    SpiController spi{faults};
    UartController uart{faults};
    SimControl control{faults, uart};

    BusController& controller(Bus bus) {
        switch (bus) {
            case Bus::I2c:
                return i2c;
            case Bus::Spi:
                return spi;
            case Bus::Uart:
                break;
        }
        return uart;
    }
};

Buses::Buses() : state_(std::make_unique<State>()) {}

Buses::~Buses() = default;

void Buses::attach(PhysicalMemory& memory) {
    for (BusController* controller :
         {static_cast<BusController*>(&state_->uart), static_cast<BusController*>(&state_->spi),
          static_cast<BusController*>(&state_->i2c)}) {
        memory.attach(controller->first_address(), controller->last_address(), *controller);
    }
    memory.attach(SIM_CONTROL_BASE, SIM_CONTROL_BASE + SIM_CONTROL_SIZE - 1, state_->control);
}

void Buses::connect_uart_target(TargetDevice& target) {
    state_->uart.connect(target);
}

void Buses::set_fault(Fault fault, Bus bus, bool on) {
    std::atomic<std::uint32_t>* mask = nullptr;
    switch (fault) {
        case Fault::StaysBusy:
            mask = &state_->faults.stays_busy;
            break;
        case Fault::EnableReadBack:
            mask = &state_->faults.enable;
            break;
        case Fault::ConfigReadBack:
            mask = &state_->faults.config;
            break;
        case Fault::ResetReadBack:
            mask = &state_->faults.reset;
            break;
    }
    if (on) {
        mask->fetch_or(bus_bit(bus));
    } else {
        mask->fetch_and(~bus_bit(bus));
    }
}

void Buses::set_busy_time(std::chrono::microseconds time) {
    const auto clamped = std::clamp<std::chrono::microseconds::rep>(
        time.count(), 0, std::numeric_limits<std::uint32_t>::max());
    state_->faults.busy_time_us.store(static_cast<std::uint32_t>(clamped));
}

std::size_t Buses::uart_receive(std::span<const std::uint8_t> bytes) {
    return state_->uart.receive(bytes);
}

std::size_t Buses::uart_fifo_count() const {
    return state_->uart.received_count();
}

std::array<std::uint8_t, EEPROM_SIZE> Buses::eeprom() const {
    return state_->i2c.eeprom();
}

void Buses::record(Bus bus, bool on) {
    state_->controller(bus).record(on);
}

std::vector<BusAccess> Buses::accesses(Bus bus) const {
    return state_->controller(bus).accesses();
}

}  // namespace sim
