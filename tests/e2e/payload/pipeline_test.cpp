// The unpacking pipeline under Wine: the main thread decoding while writer threads create and write,
// over a tree of many small files, empty files, deep directories, names beyond ASCII and two files
// larger than all the pieces that may be in flight. Everything must come out exactly, and each
// directory be created once.
#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>

#include <map>
#include <set>
#include <string>

#include "base/process_state.h"
#include "bootstrap/run_sequence.h"
#include "payload/embedded_block.h"
#include "payload_test_support.h"
#include "probe_report.h"
#include "scratch_temp.h"
#include "bootstrap/run_context.h"
#include "tree/unpacker.h"
#include "scenario.h"

using namespace payload_test;

SCENARIO(unpackPipelineTree) {
  resetParentEnvironment();
  static RunContext run;
  computeTargetDirectory(run.directory);
  printf("target=%s\n", narrow(run.directory).c_str());
  openPayloadStream(run.stream);
  if (makeTreeDirectory(run.unpacking, run.directory) != 0) return 3;
  return unpackPayload(run.unpacking, run.stream) ? 0 : 4;
}

TEST(PayloadPipeline, ManyFilesAndFilesLargerThanThePiecesInFlightComeOutExactly) {
  ScratchTemp temp;
  ProcessRun run;
  temp.applyTo(run);
  ProcessResult r = runScenario("unpackPipelineTree", {}, run);
  ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
  std::wstring target = widen(ProbeReport(r.out)["target"]);
  ASSERT_TRUE(ProbeReport(r.out).has("target")) << r.out;

  std::map<std::wstring, std::string> expected = readTree(programBeside(L"payload-pipeline-tree"));
  std::map<std::wstring, std::string> unpacked = readTree(target);
  ASSERT_GT(expected.size(), 600u) << "the staged tree is missing";
  expectSameTree(expected, unpacked);
  EXPECT_EQ(unpacked.count(L"large\\\u00fcber\\seventeen \u00e9.bin"), 1u);
  EXPECT_EQ(unpacked[L"large\\twenty.bin"].size(), 20u * 1024 * 1024 + 17);
}
