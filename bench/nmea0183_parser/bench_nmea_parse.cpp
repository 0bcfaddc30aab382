// Sentences parsed per second through nmea_parse (plug-in kinds and the host's own), one thread.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "nmea0183_parser/nmea.h"

namespace {

// Reads the oracle corpus first and then each matching file in golden, whose order is whatever
// readdir returns.
std::vector<std::string> corpus()
{
    std::vector<std::string> sentences;
    auto readFile = [&](const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            // Keeps only lines that begin with one of the two NMEA 0183 start characters, so blank
            // lines and notes in the data are skipped.
            if (!line.empty() && (line[0] == '$' || line[0] == '!')) {
                sentences.push_back(line + "\r\n");
            }
        }
    };
    const std::string dir = NMEA_BENCH_DATA_DIR;
    readFile(dir + "/oracle_corpus.txt");
    if (DIR* d = opendir((dir + "/golden").c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The length test must come first: for the entry "." the unsigned size() - 4 would
            // wrap round and substr would throw.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".txt") {
                readFile(dir + "/golden/" + name);
            }
        }
        closedir(d);
    }
    return sentences;
}

// Needs at least one sentence, since element 0 is read before the index is checked.
void parseCorpus(benchmark::State& state, const std::vector<std::string>& sentences)
{
    nmea_set_plugin_dir(NMEA_BENCH_PLUGIN_DIR);
    const int checksum = static_cast<int>(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const std::string& s = sentences[i];
        nmea_s* record = nmea_parse(s.c_str(), static_cast<int>(s.size()), checksum, nullptr);
        benchmark::DoNotOptimize(record);
        // Freed inside the timed loop, so the rate includes releasing the record.
        nmea_free(record);
        if (++i == sentences.size()) {
            i = 0;
        }
    }
    // One iteration parses one sentence, so items per second means sentences per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_ParseMixedCorpus(benchmark::State& state)
{
    // Static because the library may call this function several times; the files are read once,
    // outside the timed loop.
    static const std::vector<std::string> sentences = corpus();
    parseCorpus(state, sentences);
}
BENCHMARK(BM_ParseMixedCorpus)->Arg(1)->Arg(0);

void BM_ParseGga(benchmark::State& state)
{
    static const std::vector<std::string> sentences = {
        "$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76\r\n"
    };
    parseCorpus(state, sentences);
}
BENCHMARK(BM_ParseGga)->Arg(1);

} // namespace
