#pragma once
// Lists derived from the kernel that several files need (the socket index,
// the timeline, the global indicator and YARA hits): each is built once per
// Engine, on first demand, and shared. The Engine owns one SharedLists and
// the kernel view points to it; each list joins here as a OnceCache member
// with an accessor in its area's header, e.g.
//
//   OnceCache<SocketIndex> sockets;
//   const SocketIndex& socket_index(const KernelView& view);   // in the area
//
// A view without SharedLists (tests over bare parts) builds the list on
// every call.

#include "base/once_cache.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/process/pscallstack.hpp"
#include "linux/report/timeline_event.hpp"
#include "linux/search/iocs.hpp"
#include "linux/search/yara_scan.hpp"
#include "linux/system/netstat_sockets.hpp"

#include <vector>

namespace orvik::linux {

struct SharedLists {
    OnceCache<std::vector<IocHit>> iocs;       // global_iocs
    OnceCache<YaraResult> yara_hits;           // global_yara
    // kallsyms by address, for the kernel-stack scans of every task.
    OnceCache<KallsymsAddressIndex> kallsyms_by_address;
    OnceCache<SocketIndex> sockets; // socket_index() in linux/system/netstat_sockets.hpp
    OnceCache<Timeline> timeline;   // timeline() in linux/report/timeline.hpp
    // Kernel pointer audit context, pointer_audit_ctx() in linux/integrity/pointer_audit.hpp.
    OnceCache<PointerAuditCtx> pointer_audit;
};

} // namespace orvik::linux
