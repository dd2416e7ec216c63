#include "sim/board_memory.hpp"

namespace sim {

void add_board_address_map(PhysicalMemory& memory) {
    memory.add_register_area(BOARD_REGISTER_BASE, BOARD_REGISTER_SIZE);
    memory.add_memory(BOARD_CH0_MEMORY_BASE, BOARD_SAMPLE_MEMORY_SIZE);
    memory.add_memory(BOARD_CH1_MEMORY_BASE, BOARD_SAMPLE_MEMORY_SIZE);
    memory.add_system_ram(BOARD_RAM_BASE, BOARD_RAM_SIZE);
    memory.fault_empty_space();
}

std::unique_ptr<PhysicalMemory> make_board_memory() {
    auto memory = std::make_unique<PhysicalMemory>();
    add_board_address_map(*memory);
    return memory;
}

}  // namespace sim
