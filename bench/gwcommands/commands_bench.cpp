// Builders and readers of platform commands. Comparisons: the same request text written
// with one snprintf (what the DOM's tree and escaping cost on top), and the DOM's parse
// alone (what a reader adds to the parse it cannot avoid).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "gwcommands/builders.h"
#include "gwcommands/readers.h"
#include "gwxml/xml_dom.h"

namespace {

// The snprintf comparison writes the same two values, 1 and "system", directly into its Prio and
// EPID fields.
const gw::RequestOrigin kOrigin{1, "system"};

void BM_BuildStartStream(benchmark::State& state) {
  for (auto _ : state) {
    // Only the built request text is passed to DoNotOptimize, so the whole build must run for it
    // to exist.
    auto r = gw::make_start_stream(kOrigin, "201000000000000001", "IV", 0, 0);
    benchmark::DoNotOptimize(r->request.data());
  }
}
BENCHMARK(BM_BuildStartStream);

void BM_SnprintfStartStream(benchmark::State& state) {
  char buf[1024];
  for (auto _ : state) {
    // The values fill, in order, Prio, EPID, Stream, OID and Idx. The text is short enough for the
    // 1024-byte buffer, and n is used without being checked.
    int n = std::snprintf(buf, sizeof buf,
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComReq\">\r\n"
                          " <C Type=\"C\" Prio=\"%d\" EPID=\"%s\">\r\n"
                          "  <Res Type=\"ST\" OptID=\"C_SCHEDULER_StartStream\" Idx=\"0\" Stream=\"%d\">\r\n"
                          "   <Param TransMode=\"AUTO\"></Param>\r\n  </Res>\r\n </C>\r\n <OSets>\r\n"
                          "  <Res OType=\"201\" OID=\"%s\" Type=\"IV\" Idx=\"%d\"></Res>\r\n </OSets>\r\n</M>\r\n",
                          1, "system", 0, "201000000000000001", 0);
    // The copy into a std::string is timed too, so this side also ends with a string that it owns.
    std::string text(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_SnprintfStartStream);

void BM_BuildQueryStorageFiles(benchmark::State& state) {
  for (auto _ : state) {
    auto r = gw::make_css_query_storage_files(kOrigin, 0, 100, 1700000000u, 1700086400u, 1, {"1", "2"},
                                              {{"201000000000000001", 0}});
    benchmark::DoNotOptimize(r->request.data());
  }
}
BENCHMARK(BM_BuildQueryStorageFiles);

// A start-stream response whose Param element carries IP, Port and Token; read_stream_address
// fills a StreamAddress from it.
const std::string kStreamAnswer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\">\r\n <C Type=\"C\" Prio=\"1\" "
    "EPID=\"system\" SPError=\"0\">\r\n  <Res Type=\"ST\" OptID=\"C_SCHEDULER_StartStream\" Idx=\"0\" "
    "Stream=\"0\" Error=\"0\">\r\n   <Param IP=\"10.1.2.3\" Port=\"9000\" "
    "Token=\"0123456789abcdef0123456789abcdef\"></Param>\r\n  </Res>\r\n </C>\r\n</M>\r\n";

void BM_ReadStreamAddress(benchmark::State& state) {
  for (auto _ : state) {
    gw::StreamAddress a;
    // Keeping both the return value and a.port stops the compiler from skipping the parse or the
    // field reads.
    benchmark::DoNotOptimize(gw::read_stream_address(kStreamAnswer, a));
    benchmark::DoNotOptimize(a.port);
  }
}
BENCHMARK(BM_ReadStreamAddress);

void BM_ParseOnlyStreamAnswer(benchmark::State& state) {
  for (auto _ : state) {
    XmlDocument d;
    // A new XmlDocument is built on each iteration, as the reader must do, so that cost falls on
    // both sides of the comparison.
    benchmark::DoNotOptimize(d.parse(nullptr, 0, kStreamAnswer.data(), static_cast<uint32_t>(kStreamAnswer.size())));
  }
}
BENCHMARK(BM_ParseOnlyStreamAnswer);

// An access server's answer listing `n` devices, as the device list query returns it.
std::string device_list(int n) {
  // For n = 2 this gives Count="2", IDs 201000000000010000 and 201000000000010001, and names
  // "camera 0" and "camera 1". With n up to 200, 10000 + i stays at five digits, so every ID has
  // 18 characters.
  std::string text =
      "<M Type=\"ComRsp\"><C Type=\"C\" OptID=\"C_CAS_QueryPUIDSets\" SPError=\"0\">"
      "<PUIDSets Count=\"" +
      std::to_string(n) + "\">";
  for (int i = 0; i < n; ++i)
    text += "<PUID ID=\"2010000000000" + std::to_string(10000 + i) + "\" Name=\"camera " + std::to_string(i) +
            "\" OnlineFlag=\"1\" Model=\"ENC\"/>";
  return text + "</PUIDSets></C></M>";
}

void BM_ReadGenericReply(benchmark::State& state) {
  const std::string text = device_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string json;
    // json is declared inside the loop, so each reply is converted into an empty string.
    benchmark::DoNotOptimize(gw::read_generic_reply(text, json));
    benchmark::DoNotOptimize(json.data());
  }
  // Throughput counts bytes of XML input, so this figure can be set directly beside
  // BM_ParseOnlyDeviceList's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
// Lists of 10 and 200 devices show how the cost grows with the length of the reply.
BENCHMARK(BM_ReadGenericReply)->Arg(10)->Arg(200);

void BM_ParseOnlyDeviceList(benchmark::State& state) {
  const std::string text = device_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XmlDocument d;
    benchmark::DoNotOptimize(d.parse(nullptr, 0, text.data(), static_cast<uint32_t>(text.size())));
  }
  // Counted over the same input bytes as the reader, so the difference between the two figures is
  // what the reader adds.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseOnlyDeviceList)->Arg(10)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
