// The kernel-log ring reader: the input is one stretch of kernel memory
// holding the `prb` pointer, the ring buffer, its descriptors, infos and
// text (see printk_image.hpp); pointers that leave it read as unreadable.
#include "linux/system/dmesg.hpp"
#include "printk_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto isf = tarvelin::fuzz::printk_isf();
    const std::vector<std::uint8_t> image(data, data + size);
    (void)orvik::linux::format_printk_log(
        *isf, 0, [&](std::uint64_t va, void* buffer, std::uint64_t length) {
            return tarvelin::fuzz::read_image(image, va, buffer, length);
        });
    return 0;
}
