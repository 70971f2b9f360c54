// Control envelopes applied under allocation failure, with protobuf and
// with JSON payloads, onto a runtime without a snapshot and onto one whose
// snapshot the apply replaces: every failing allocation is a rejection with
// nomem that changes nothing, and the same envelope applies afterwards.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "codec/schemas.h"
#include "support/runtime_probe.h"
#include "support/test_runtime.h"
#include "sweep/sweep_support.h"

namespace vorlet::v2::test {
namespace {

namespace cp = vorlet::v2::control;

cp::RouteSnapshotPayload payload(uint64_t generation, const char* listen_host) {
  cp::RouteSnapshotPayload p;
  p.set_generation(generation);
  cp::Route* r = p.add_routes();
  r->set_target("svc.local");
  r->set_strategy(cp::ROUTE_RESOLUTION_STRATEGY_SINGLE_OWNER);
  cp::Endpoint* e = r->add_endpoints();
  e->set_host(listen_host);
  e->set_port(7001);
  e->set_flags(VORLET_V2_ENDPOINT_FLAG_LOCAL);
  r = p.add_routes();
  r->set_target("svc.shared");
  r->set_strategy(cp::ROUTE_RESOLUTION_STRATEGY_RENDEZVOUS_HASH);
  r->set_route_key_hint("tenant");
  for (const char* host : {"10.0.0.2", "10.0.0.3"}) {
    e = r->add_endpoints();
    e->set_host(host);
    e->set_port(7002);
    e->set_weight(2);
  }
  p.mutable_overload_policy()->set_remote_outbound_mode(cp::OVERLOAD_MODE_DROP_EXPIRED_FIRST);
  return p;
}

std::string control_envelope(uint64_t generation, cp::ConfigFormat format, const char* listen_host) {
  const cp::RouteSnapshotPayload p = payload(generation, listen_host);
  cp::ControlEnvelope env;
  env.set_generation(generation);
  env.set_kind(cp::CONTROL_KIND_APPLY_SNAPSHOT);
  env.set_payload_type(cp::CONTROL_PAYLOAD_TYPE_ROUTE_SNAPSHOT);
  env.set_payload_format(format);
  (*env.mutable_metadata())["origin"] = "sweep";
  if (format == cp::CONFIG_FORMAT_JSON) {
    std::string json;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(p, &json).ok());
    env.set_payload(json);
  } else {
    env.set_payload(p.SerializeAsString());
  }
  return env.SerializeAsString();
}

struct Snapshot {
  uint32_t present;
  uint64_t generation;
  uint64_t routes;
};

Snapshot active(Runtime* rt) {
  const test::ActiveTable t = test::active_table(rt);
  return {t.present ? 1u : 0u, t.generation, t.route_count};
}

struct Case {
  const char* path;
  cp::ConfigFormat format;
  bool replaces;  // a snapshot is active before the apply
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.path; }

class ControlSweep : public ::testing::TestWithParam<Case> {};

// protobuf's JSON transcoder (3.21) is not safe against a failing
// allocation: at some points its own consistency check aborts the process
// while the failure unwinds, at others it leaks what it had built. Nothing
// the library can catch or free. The sweeps here leave its allocations
// alone; ControlSweepInsideJson fails each of them in a process of its own.
const std::vector<const char*> kJsonTranscoder = {"_ZN6google8protobuf4util9converter",
                                                   "_ZN6google8protobuf4util18JsonToBinary"};

TEST_P(ControlSweep, EveryFailureIsANomemRejectionThatChangesNothing) {
  const Case c = GetParam();
  const std::string earlier = control_envelope(4, c.format, "127.0.0.1");
  const std::string bytes = control_envelope(5, c.format, "127.0.0.2");
  std::set<uint64_t> transcoder;
  if (c.format == cp::CONFIG_FORMAT_JSON) {
    // The first JSON parse of the process sets up protobuf's own tables
    // once; the runs below all come after it.
    for (bool counting : {false, true}) {
      TestRuntime runtime;
      if (c.replaces) vorlet_v2_runtime_apply_control_envelope(runtime.handle(), earlier.data(), earlier.size());
      const auto apply = [&] {
        FailingAllocations window(Fault{0, false});
        vorlet_v2_runtime_apply_control_envelope(runtime.handle(), bytes.data(), bytes.size());
      };
      if (counting) {
        transcoder = allocations_within(kJsonTranscoder, apply);
      } else {
        apply();
      }
    }
  }
  const uint64_t points = sweep(c.path, [&](const Fault& fault) {
    TestRuntime runtime;
    if (c.replaces) {
      EXPECT_EQ(vorlet_v2_runtime_apply_control_envelope(runtime.handle(), earlier.data(), earlier.size()), 0);
    }
    const Snapshot before = active(runtime.rt);
    const uint64_t rejects = runtime.rt->engine.counters.load(Counter::control_rejects);
    FailingAllocations window(fault);
    int32_t s = across_c_interface(
        [&] { return vorlet_v2_runtime_apply_control_envelope(runtime.handle(), bytes.data(), bytes.size()); });
    window.close();
    if (window.fired()) {
      EXPECT_EQ(s, VORLET_V2_NOMEM) << fault;
      const Snapshot after = active(runtime.rt);
      EXPECT_EQ(after.present, before.present) << fault;
      EXPECT_EQ(after.generation, before.generation) << fault;
      EXPECT_EQ(after.routes, before.routes) << fault;
      EXPECT_EQ(runtime.rt->engine.counters.load(Counter::control_rejects), rejects + 1) << fault;
      s = vorlet_v2_runtime_apply_control_envelope(runtime.handle(), bytes.data(), bytes.size());
    }
    EXPECT_EQ(s, VORLET_V2_OK) << fault;
    EXPECT_EQ(active(runtime.rt).generation, 5u) << fault;
    return window.fired();
  }, transcoder);
  EXPECT_GT(points, 0u);
}

// The allocations inside protobuf's JSON transcoder, each failed once in a
// child process of its own: those that do not end the process must still be
// a nomem rejection. How many end it, and how many leave protobuf's memory
// behind, is protobuf's to answer; the counts are printed for the record.
TEST(ControlSweepInsideJson, FailuresThatDoNotAbortAreNomemRejections) {
  const std::string bytes = control_envelope(5, cp::CONFIG_FORMAT_JSON, "127.0.0.2");
  std::set<uint64_t> transcoder;
  for (bool counting : {false, true}) {
    TestRuntime runtime;
    const auto apply = [&] {
      FailingAllocations window(Fault{0, false});
      vorlet_v2_runtime_apply_control_envelope(runtime.handle(), bytes.data(), bytes.size());
    };
    if (counting) {
      transcoder = allocations_within(kJsonTranscoder, apply);
    } else {
      apply();
    }
  }
  enum Outcome { kNomem = 0, kOtherStatus = 1, kLeaked = 2 };
  uint64_t aborted = 0, nomem = 0, leaked = 0;
  for (uint64_t k : transcoder) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = kNomem;
      {
        TestRuntime runtime;
        FailingAllocations window(Fault{k, false});
        const int32_t s = vorlet_v2_runtime_apply_control_envelope(runtime.handle(), bytes.data(), bytes.size());
        window.close();
        if (s != VORLET_V2_NOMEM) code = kOtherStatus;
      }
      if (code == kNomem && __lsan_do_recoverable_leak_check() != 0) code = kLeaked;
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
      ++aborted;
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), kOtherStatus) << "allocation " << k << " inside the transcoder";
    if (WEXITSTATUS(status) == kLeaked) ++leaked;
    if (WEXITSTATUS(status) == kNomem) ++nomem;
  }
  std::printf("sweep: control apply (JSON), inside protobuf's transcoder: %zu allocation points: %llu nomem, "
              "%llu nomem leaving protobuf's memory behind, %llu ending the process\n",
              transcoder.size(), static_cast<unsigned long long>(nomem), static_cast<unsigned long long>(leaked),
              static_cast<unsigned long long>(aborted));
}

INSTANTIATE_TEST_SUITE_P(Payloads, ControlSweep,
                         ::testing::Values(Case{"control apply (protobuf)", cp::CONFIG_FORMAT_PROTOBUF, false},
                                           Case{"control apply (JSON)", cp::CONFIG_FORMAT_JSON, false},
                                           Case{"control apply over a snapshot (protobuf)",
                                                cp::CONFIG_FORMAT_PROTOBUF, true},
                                           Case{"control apply over a snapshot (JSON)", cp::CONFIG_FORMAT_JSON,
                                                true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.format == cp::CONFIG_FORMAT_JSON ? "Json" : "Protobuf") +
                                  (info.param.replaces ? "OverSnapshot" : "First");
                         });

}  // namespace
}  // namespace vorlet::v2::test
