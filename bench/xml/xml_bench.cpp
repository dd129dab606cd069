// Parse and print speed of the gateway's DOM beside libxml2 and Mini-XML on the same texts:
// a platform answer of one Res (the common case) and a device list of 500 entries.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <mxml.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gwxml/xml_dom.h"
#include "mymxml/mymxml.h"

namespace {

// Small text: one answer with a single Res under C and one Res under OSets, every line ended by
// CRLF.
std::string small_doc() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\">\r\n"
         " <C Type=\"C\" Prio=\"1\" EPID=\"system\" SPError=\"0\">\r\n"
         "  <Res Type=\"ST\" OptID=\"C_SCHEDULER_StartStream\" Idx=\"0\" Stream=\"0\" Error=\"0\">\r\n"
         "   <Param IP=\"192.168.10.20\" Port=\"9000\" Token=\"0123456789abcdef0123456789abcdef\"></Param>\r\n"
         "  </Res>\r\n </C>\r\n <OSets>\r\n"
         "  <Res OType=\"201\" OID=\"151000000000000001\" Type=\"IV\" Idx=\"0\"></Res>\r\n"
         " </OSets>\r\n</M>\r\n";
}

// Large text: 500 Device elements; the counter 10000+i makes each PUID differ, and every Name
// holds one &amp; entity, so each parser meets 500 entity references.
std::string large_doc() {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\">\r\n"
      " <C Type=\"C\" SPError=\"0\">\r\n  <Res Type=\"ST\" Idx=\"0\" Error=\"0\">\r\n   <Param>\r\n";
  for (int i = 0; i < 500; ++i) {
    s += "    <Device PUID=\"1510000000000" + std::to_string(10000 + i) + "\" Name=\"Camera " + std::to_string(i) +
         " &amp; gate\" OnlineFlag=\"" + std::to_string(i % 2) + "\" Mode=\"ENC-4\"></Device>\r\n";
  }
  s += "   </Param>\r\n  </Res>\r\n </C>\r\n</M>\r\n";
  return s;
}

// Function-local statics build each text once, on first use, so building the 500-entry string
// never falls inside a timed loop; 0 picks the answer, any other value the device list.
const std::string& doc_for(int which) {
  static const std::string small = small_doc();
  static const std::string large = large_doc();
  return which == 0 ? small : large;
}

// Bytes processed is iterations times the input's size, for write runs as well, so every rate is
// input bytes per second and parse and write figures compare on the same scale.
void set_label(benchmark::State& state, const std::string& text) {
  state.SetLabel(state.range(0) == 0 ? "answer" : "500 devices");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// A fresh XmlDocument per iteration puts its construction and destruction in the timed loop along
// with the parse, as the other parsers' free calls are.
void BM_GwxmlParse(benchmark::State& state) {
  const std::string& text = doc_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XmlDocument doc;
    bool ok = doc.parse(nullptr, 0, text.data(), static_cast<uint32_t>(text.size()));
    benchmark::DoNotOptimize(ok);
  }
  set_label(state, text);
}

void BM_Libxml2Parse(benchmark::State& state) {
  const std::string& text = doc_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // XML_PARSE_NONET keeps libxml2 from any network access; xmlFreeDoc inside the loop times the
    // tree's teardown too.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  set_label(state, text);
}

void BM_MxmlParse(benchmark::State& state) {
  const std::string& text = doc_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Mini-XML reads up to the terminating NUL, hence c_str() rather than data() and a length.
    mxml_node_t* tree = mxmlLoadString(nullptr, text.c_str(), MXML_NO_CALLBACK);
    benchmark::DoNotOptimize(tree);
    mxmlDelete(tree);
  }
  set_label(state, text);
}

void BM_MymxmlLoad(benchmark::State& state) {
  const std::string& text = doc_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    mymxmlDoc* doc = mymxmlLoadString(text.c_str());
    benchmark::DoNotOptimize(doc);
    mymxmlDelete(doc);
  }
  set_label(state, text);
}

// Write runs parse once before the loop, so only serialization is timed; the buffer is twice the
// input's size, and headers is a null-ended list of lines for write.
void BM_GwxmlWrite(benchmark::State& state) {
  const std::string& text = doc_for(static_cast<int>(state.range(0)));
  XmlDocument doc;
  doc.parse(nullptr, 0, text.data(), static_cast<uint32_t>(text.size()));
  std::vector<char> buf(text.size() * 2);
  const char* headers[] = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", nullptr};
  for (auto _ : state) {
    uint32_t n = doc.write(headers, buf.data(), static_cast<uint32_t>(buf.size()));
    benchmark::DoNotOptimize(n);
  }
  set_label(state, text);
}

void BM_Libxml2Write(benchmark::State& state) {
  const std::string& text = doc_for(static_cast<int>(state.range(0)));
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
  for (auto _ : state) {
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &out, &size);
    benchmark::DoNotOptimize(out);
    xmlFree(out);
  }
  xmlFreeDoc(doc);
  set_label(state, text);
}

void BM_MxmlWrite(benchmark::State& state) {
  const std::string& text = doc_for(static_cast<int>(state.range(0)));
  // A wrap margin of 0 turns off Mini-XML's line wrapping, so its output is not given line breaks
  // that the other writers do not add.
  mxmlSetWrapMargin(0);
  mxml_node_t* tree = mxmlLoadString(nullptr, text.c_str(), MXML_NO_CALLBACK);
  for (auto _ : state) {
    // The string is allocated by Mini-XML and released with std::free each iteration, so
    // allocation is part of the measured time.
    char* out = mxmlSaveAllocString(tree, MXML_NO_CALLBACK);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  mxmlDelete(tree);
  set_label(state, text);
}

// Arg(0) runs a benchmark on the answer and Arg(1) on the device list; set_label names each run
// from that argument.
BENCHMARK(BM_GwxmlParse)->Arg(0)->Arg(1);
BENCHMARK(BM_Libxml2Parse)->Arg(0)->Arg(1);
BENCHMARK(BM_MxmlParse)->Arg(0)->Arg(1);
BENCHMARK(BM_MymxmlLoad)->Arg(0)->Arg(1);
BENCHMARK(BM_GwxmlWrite)->Arg(0)->Arg(1);
BENCHMARK(BM_Libxml2Write)->Arg(0)->Arg(1);
BENCHMARK(BM_MxmlWrite)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
