#include "tests/support/planted_pair.hpp"

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/psscan.hpp"
#include "tests/support/cred_rows.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/psscan_rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvelin::test {

using namespace orvik::linux;

void expect_planted_hidden(const KernelView& view, const std::vector<Planted>& planted,
                           const std::function<std::string(std::uint64_t task)>& mark)
{
    const PsScan scan = run_psscan(view);
    const std::string text = text_of(scan);
    EXPECT_EQ(scan.partial, "");
    EXPECT_EQ(hidden_count(scan), std::int64_t(planted.size())) << text;
    for (const Planted& task : planted) {
        SCOPED_TRACE(task.what);
        const PsScanHit* hit = hit_at(scan, pa_of(view, task.task));
        if (hit == nullptr) {
            ADD_FAILURE() << "no row\n" << text;
            continue;
        }
        EXPECT_EQ(hit->pid, task.pid);
        EXPECT_STREQ(psscan_status(*hit), "HIDDEN");
        if (mark) {
            EXPECT_EQ(hit->mark, mark(task.task));
        }
    }
}

void expect_thief_flagged(const GuestParts& g, const KernelView& view)
{
    const nlohmann::json stolen = g.planted_item("shared_cred");
    const CredAudit audit = run_cred_audit(view);
    EXPECT_TRUE(flagged_with(audit, hex_value(stolen["task"]), hex_value(stolen["source_task"])))
        << render_check_creds(audit.records, audit.shared_pids, audit.unlisted);
}

} // namespace tarvelin::test
