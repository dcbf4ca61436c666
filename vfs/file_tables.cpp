#include "vfs/file_tables.hpp"

#include "linux/integrity/integrity_files.hpp"
#include "linux/integrity/kernel_start.hpp"
#include "linux/isf_mismatch_mark.hpp"
#include "linux/logs/logs_files.hpp"
#include "linux/process/process_files.hpp"
#include "linux/report/report_files.hpp"
#include "linux/report/timeline_table.hpp"
#include "linux/search/search_files.hpp"
#include "linux/system/system_files.hpp"
#include "symbols/process_list.hpp"
#include "vfs/engine.hpp"
#include "vfs/listing_order.hpp"
#include "vfs/tree_backed_files.hpp"

#include <algorithm>

#include <memory>
#include <string>
#include <string_view>

namespace orvik::vfs {

namespace {

template <typename Entry>
void append(std::vector<Entry>& out, std::span<const Entry> table)
{
    out.insert(out.end(), table.begin(), table.end());
}

// A file's generator as the tree binds it: one that reads kernel structures
// through the ISF's layouts shows the ISF mismatch in place of its content,
// and a threat-hunting check shows that the kernel had not started in place
// of what it would read from the half-made image.
Generator bound(const Engine* e, linux::LayoutUse layouts, std::string_view name, Generator generate)
{
    if (layouts != linux::LayoutUse::reads)
        return generate;
    const bool check = name.starts_with("sys/vavuvero/");
    return [e, name, check, generate = std::move(generate)] {
        if (std::string mark = linux::isf_mismatch_file(e->view(), name); !mark.empty())
            return to_bytes(mark);
        if (check)
            if (std::string mark = linux::kernel_not_started_file(e->view(), name); !mark.empty())
                return to_bytes(mark);
        return generate();
    };
}

} // namespace

std::vector<linux::SystemFile> all_system_files()
{
    std::vector<linux::SystemFile> files;
    append(files, linux::system_files());
    append(files, linux::search_files());
    append(files, linux::process_system_files());
    append(files, linux::integrity_system_files());
    append(files, linux::logs_files());
    append(files, linux::timeline_files());
    append(files, linux::report_files());
    return files;
}

std::vector<linux::ProcessFile> all_process_files()
{
    std::vector<linux::ProcessFile> files;
    append(files, linux::process_files());
    append(files, linux::search_process_files());
    append(files, linux::integrity_process_files());
    append(files, linux::logs_process_files());
    return files;
}

void add_system_files(DirNode& top, const Engine& engine)
{
    const Engine* e = &engine;
    std::vector<BoundSystemFile> files;
    for (const linux::SystemFile& file : all_system_files()) {
        const auto generate = file.generate;
        files.push_back({file.path, file.cost,
                         bound(e, file.layouts, file.path, [e, generate] { return to_bytes(generate(e->view())); })});
    }
    for (BoundSystemFile& file : tree_backed_system_files(engine)) {
        file.generate = bound(e, linux::LayoutUse::reads, file.path, std::move(file.generate));
        files.push_back(std::move(file));
    }
    std::stable_sort(files.begin(), files.end(), [](const BoundSystemFile& a, const BoundSystemFile& b) {
        return system_file_rank(a.path) < system_file_rank(b.path);
    });

    for (BoundSystemFile& file : files) {
        std::string_view path = file.path;
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos || path.substr(0, slash) != top.name)
            continue;
        path.remove_prefix(slash + 1);
        DirNode* dir = &top;
        std::shared_ptr<DirNode> hold;
        for (std::size_t next = path.find('/'); next != std::string_view::npos; next = path.find('/')) {
            hold = dir->ensure_dir_child(std::string(path.substr(0, next)));
            dir = hold.get();
            path.remove_prefix(next + 1);
        }
        dir->add(std::make_shared<LazyFileNode>(std::string(path), std::move(file.generate), file.cost));
    }
}

void add_process_files(DirNode& dir, const Engine& engine, const linux::Process& process)
{
    const Engine* e = &engine;
    auto shared = std::make_shared<const linux::Process>(process);
    std::vector<linux::ProcessFile> files = all_process_files();
    std::stable_sort(files.begin(), files.end(), [](const linux::ProcessFile& a, const linux::ProcessFile& b) {
        return process_file_rank(a.name) < process_file_rank(b.name);
    });
    for (const linux::ProcessFile& file : files) {
        if (file.user_memory_only && process.mm == 0)
            continue;
        const auto generate = file.generate;
        dir.add(std::make_shared<LazyFileNode>(
            std::string(file.name),
            bound(e, file.layouts, file.name, [e, shared, generate] { return to_bytes(generate(e->view(), *shared)); }),
            file.cost_for(process)));
    }
}

} // namespace orvik::vfs
