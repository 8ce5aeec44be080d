/*
 * The tests write small layer models as text files, build the detector or its block wrapper from
 * them, and check the result through return codes, the model input matrix, the end-point counters
 * and the held decisions. The NNDTD tests drive the detector directly with spectra or ready
 * features. The DtdVadNs tests feed 160-sample calls through RunCalls and search the returned
 * decisions with FirstCall. Call indexes count from zero and the detector runs on odd ones, so the
 * expected positions depend on a wrapper being fed from its first call on.
 */
#include "frontend/dsp/nn_dtd.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/frontend/text_model_writer.h"

namespace {

using textmodel::DetectorDense;
using textmodel::ModelArray;

std::string WriteModel(const std::string& name, const std::vector<float>& values) {
  const std::string path = textmodel::TempPath(name);
  textmodel::WriteTextModel(path, values);
  return path;
}

// The result keeps path.c_str(), so the string passed as path has to outlive the NNDTD_init call;
// a temporary would leave modelpath dangling. The forgetting factor stays 0 from the value
// initialisation, which selects 0.99.
NNDTDParams Params(int nummics, int numrefs, int numbins, const std::string& path) {
  NNDTDParams p{};
  p.nummics = nummics;
  p.numrefs = numrefs;
  p.numouts = nummics;
  p.numbins = numbins;
  p.onset = 0.3f;
  p.hangbefore = 0.4f;
  p.offset = 0.2f;
  p.modelpath = path.c_str();
  return p;
}

struct BadModel {
  const char* name;
  std::vector<float> values;
};

TEST(NNDTD, ModelsThatDoNotFitAreRejected) {
  std::vector<float> good = textmodel::AlwaysActive();
  // The first two cases break only the value count: one trailing value more or less than the layer
  // chain consumes.
  std::vector<float> longer = good;
  longer.push_back(0.0f);
  std::vector<float> shorter(good.begin(), good.end() - 1);
  std::vector<float> two_mics = good;
  // The first value is the header's row count; 2 contradicts the single microphone that Params
  // asks for below.
  two_mics[0] = 2;
  ModelArray three_outputs;
  // Header and layer agree with each other here (80 inputs, 3 outputs), so it is the detector's
  // demand for 2 output columns that has to reject the model. The narrow model does the same for
  // the input side, with 30 columns where one microphone's features need 40.
  three_outputs.Header(0, 0, 80, 3, 1).Layer(1, {0, 80, 3, 1, 4}).Zeros(3, 80).Zeros(1, 3);
  ModelArray narrow;
  narrow.Header(0, 0, 30, 2, 1).Layer(1, {0, 30, 2, 1, 4}).Zeros(2, 30).Zeros(1, 2);
  const std::vector<BadModel> cases = {
      {"one value too many", longer},           {"one value too few", shorter},
      {"header for two microphones", two_mics}, {"three outputs", three_outputs.values},
      {"fewer than 40 inputs", narrow.values},  {"no values", {}},
  };
  for (const BadModel& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteModel("bad.txt", c.values);
    NNDTDParams p = Params(1, 1, 320, path);
    NNDTD* d = nullptr;
    // A failed init must leave the output pointer as it was, hence the null check after the return
    // code. The wrapper gets the same file because it reports failure by null instead of a code.
    EXPECT_EQ(-97, NNDTD_init(&p, &d));
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(dtd_vad_ns_init(path.c_str()), nullptr);
  }
  EXPECT_EQ(dtd_vad_ns_init(textmodel::TempPath("missing.txt").c_str()), nullptr);
  EXPECT_EQ(dtd_vad_ns_init(nullptr), nullptr);
  // The unmodified model has to load, which shows that the rejections above come from the changes
  // and not from the base model.
  const std::string path = WriteModel("good.txt", good);
  DtdVadNs* w = dtd_vad_ns_init(path.c_str());
  ASSERT_NE(w, nullptr);
  dtd_vad_ns_free(w);
}

// The expected counts are seconds times 16000 / numbins, rounded down. With 256 bins a block lasts
// 16 ms, so 0.3 s gives 18.75 and becomes 18, 0.2 s gives 12.5 and becomes 12, and 0.4 s gives
// exactly 25.
TEST(NNDTD, BlockCountsFollowTheBinCount) {
  const std::string path = WriteModel("model.txt", textmodel::AlwaysActive());
  struct Case {
    int numbins, onset, offset, hangbefore;
  };
  for (const Case& c : std::vector<Case>{{160, 30, 20, 40}, {256, 18, 12, 25}, {320, 15, 10, 20}}) {
    SCOPED_TRACE(c.numbins);
    NNDTDParams p = Params(1, 1, c.numbins, path);
    NNDTD* d = nullptr;
    ASSERT_EQ(0, NNDTD_init(&p, &d));
    EXPECT_EQ(d->epd->onset, c.onset);
    EXPECT_EQ(d->epd->offset, c.offset);
    EXPECT_EQ(NNDTD_hangbeforeBlocks(d), c.hangbefore);
    // One state history serves both switching directions, so it must hold the longer of the two
    // counts.
    EXPECT_EQ(HMMTran_backSize(d->epd->models[0]), std::max(c.onset, c.offset));
    DTDetector ops;
    NNDTD_mount(d, &ops);
    EXPECT_EQ(ops.numBins(d), c.numbins);
    EXPECT_EQ(ops.numOuts(d), 1);
    EXPECT_EQ(ops.mask(d), nullptr);
    // The record's free entry releases the detector, so NNDTD_free must not follow.
    ops.free(d);
  }
}

// Random spectra rows.
ComplexMatrix* RandomSpectra(int rows, int numbins, std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  ComplexMatrix* m = nullptr;
  // EXPECT is used because ASSERT macros need a function returning void. The caller owns the
  // returned matrix.
  EXPECT_EQ(0, ComplexMatrix_init(rows, numbins, 0, &m));
  for (int i = 0; i < rows; ++i)
    for (int k = 0; k < numbins; ++k) m->data[i][k] = {n(rng), n(rng)};
  return m;
}

// Computes the expected features independently of the detector, with a fresh one-channel bank at
// 16 kHz and 40 bands. The results are compared for exact equality, so these settings have to stay
// the same as the detector's own.
std::vector<float> LogBands(const ComplexMatrix* spectra, int row) {
  FeatFBank* fb = nullptr;
  EXPECT_EQ(0, FeatFBank_init(16000, 0, 0, 1, spectra->numcols, 40, 0, &fb));
  ComplexMatrix* one = nullptr;
  Matrix* feat = nullptr;
  EXPECT_EQ(0, ComplexMatrix_init(1, spectra->numcols, 1, &one));
  EXPECT_EQ(0, Matrix_init(1, 40, 0, &feat));
  // The one-row matrix is a view that is pointed at the wanted row, so the bank reads the caller's
  // spectra without a copy.
  ComplexMatrix_rows_var(spectra, row, 0, 1, one);
  FeatFBank_process(fb, one, feat);
  std::vector<float> out(feat->data[0], feat->data[0] + 40);
  Matrix_free(feat);
  ComplexMatrix_free(one);
  FeatFBank_free(fb);
  return out;
}

// Copies one 40-column feature group: from = 0 selects the microphone's part and from = 40 the
// reference's part of an 80-column input row.
std::vector<float> Columns(const Matrix* m, int row, int from) {
  return std::vector<float>(m->data[row] + from, m->data[row] + from + 40);
}

TEST(NNDTD, EveryMicrophoneRowEndsWithTheReferenceFeatures) {
  const std::string path = WriteModel("model.txt", DetectorDense(0.01f, 0.02f, 0, 0));
  NNDTDParams p = Params(2, 1, 320, path);
  NNDTD* d = nullptr;
  ASSERT_EQ(0, NNDTD_init(&p, &d));
  std::mt19937 rng(5);
  ComplexMatrix* mic = RandomSpectra(2, 320, rng);
  // Three reference rows are supplied although row 0 alone may reach the model; both microphone
  // rows are checked against it.
  ComplexMatrix* ref = RandomSpectra(3, 320, rng);
  NNDTDData data{mic, ref, nullptr, nullptr};
  NNDTD_update(d, &data);
  EXPECT_EQ(Columns(d->input, 0, 0), LogBands(mic, 0));
  EXPECT_EQ(Columns(d->input, 1, 0), LogBands(mic, 1));
  EXPECT_EQ(Columns(d->input, 0, 40), LogBands(ref, 0));
  EXPECT_EQ(Columns(d->input, 1, 40), LogBands(ref, 0));

  // The feature path copies given features; without reference features the
  // last ones stay.
  Matrix* featmic = nullptr;
  Matrix* featref = nullptr;
  ASSERT_EQ(0, Matrix_init(2, 40, 0, &featmic));
  ASSERT_EQ(0, Matrix_init(1, 40, 0, &featref));
  Matrix_fill(featmic, -3.0f);
  Matrix_fill(featref, 7.0f);
  NNDTDData feats{nullptr, nullptr, featmic, featref};
  NNDTD_update(d, &feats);
  EXPECT_EQ(Columns(d->input, 1, 0), std::vector<float>(40, -3.0f));
  EXPECT_EQ(Columns(d->input, 1, 40), std::vector<float>(40, 7.0f));
  Matrix_fill(featmic, 1.0f);
  // The microphone value changes from -3 to 1 while the reference is withheld. Seeing 1 beside the
  // old 7 proves that the update ran and left the reference columns alone.
  feats.featref = nullptr;
  NNDTD_update(d, &feats);
  EXPECT_EQ(Columns(d->input, 0, 0), std::vector<float>(40, 1.0f));
  EXPECT_EQ(Columns(d->input, 0, 40), std::vector<float>(40, 7.0f));
  EXPECT_EQ(Columns(d->input, 1, 40), std::vector<float>(40, 7.0f));
  Matrix_free(featmic);
  Matrix_free(featref);
  ComplexMatrix_free(mic);
  ComplexMatrix_free(ref);
  NNDTD_free(d);
}

TEST(NNDTDDeathTest, SpectraOfTheWrongShape) {
  const std::string path = WriteModel("model.txt", textmodel::AlwaysActive());
  NNDTDParams p = Params(1, 1, 320, path);
  NNDTD* d = nullptr;
  ASSERT_EQ(0, NNDTD_init(&p, &d));
  std::mt19937 rng(1);
  // One column more than the configured 320 bins. The expected message contains the text of the
  // asserted condition, so rewording that condition in the detector breaks this test.
  ComplexMatrix* wide = RandomSpectra(1, 321, rng);
  NNDTDData data{wide, nullptr, nullptr, nullptr};
  EXPECT_DEATH(NNDTD_update(d, &data),
               "NNDTD_update: NNDTD:[0-9]+: .*data->mic->numrows == this1->nummics && "
               "data->mic->numcols == this1->numbins");
  // The death statement runs in a child process, so the objects are still intact here and have to
  // be freed.
  ComplexMatrix_free(wide);
  NNDTD_free(d);
}

// Runs the wrapper over calls of 160 samples: noise of standard deviation
// level(call) on the microphone, silence on the reference. Returns the
// decision of every call.
std::vector<float> RunCalls(DtdVadNs* w, int calls, float (*level)(int)) {
  // The fixed seed gives the same noise in each run, which keeps the call indexes expected by the
  // tests reproducible.
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> mic(160), ref(160, 0.0f), out;
  for (int c = 0; c < calls; ++c) {
    for (float& s : mic) s = level(c) * n(rng);
    out.push_back(dtd_vad_ns(w, mic.data(), ref.data()));
  }
  return out;
}

// Returns the index of the first call at or after from with the given decision, or -1 when there
// is none. Exact comparison works because decisions are exactly 0.0 or 1.0.
int FirstCall(const std::vector<float>& d, float value, int from = 0) {
  for (int c = from; c < static_cast<int>(d.size()); ++c) {
    if (d[c] == value) return c;
  }
  return -1;
}

// Even indexes are the calls that merely collect a half block, so they must repeat the preceding
// decision, or 0.0 at the very start. The list therefore has to begin at a wrapper's first call.
void ExpectHeldBetweenRuns(const std::vector<float>& d) {
  for (size_t c = 0; c < d.size(); c += 2) {
    EXPECT_EQ(d[c], c == 0 ? 0.0f : d[c - 1]) << "call " << c;
  }
}

TEST(DtdVadNs, AlwaysActiveSwitchesOnAfterTheOnset) {
  // The temporary path string lives until the end of this full expression, long enough for init to
  // read the file.
  DtdVadNs* w = dtd_vad_ns_init(WriteModel("model.txt", textmodel::AlwaysActive()).c_str());
  ASSERT_NE(w, nullptr);
  std::vector<float> silent(160, 0.0f);
  // The first call only collects; the second runs the detector.
  EXPECT_EQ(dtd_vad_ns(w, silent.data(), silent.data()), 0.0f);
  EXPECT_EQ(w->dtd->epd->models[0]->pos, 0);
  dtd_vad_ns(w, silent.data(), silent.data());
  EXPECT_EQ(w->dtd->epd->models[0]->pos, 1);
  std::vector<float> d = RunCalls(w, 98, [](int) { return 0.1f; });
  // Puts the two silent calls back in front, so that list indexes equal call numbers since init
  // and the parity check holds.
  d.insert(d.begin(), {0.0f, 0.0f});
  ExpectHeldBetweenRuns(d);
  // The first run's predecessor of the active state is the inactive one
  // (the fresh model favours it); from the second run on the path is
  // active, so the 15-entry onset completes at the 15th run: call 30.
  EXPECT_EQ(FirstCall(d, 1.0f), 29);
  EXPECT_EQ(FirstCall(d, 0.0f, 29), -1);
  dtd_vad_ns_free(w);
}

TEST(DtdVadNs, NeverActiveStaysOff) {
  DtdVadNs* w = dtd_vad_ns_init(WriteModel("model.txt", textmodel::NeverActive()).c_str());
  ASSERT_NE(w, nullptr);
  // Alternates 50 loud and 50 silent calls, so neither loudness nor its changes may switch this
  // model on.
  const std::vector<float> d = RunCalls(w, 400, [](int c) { return c % 100 < 50 ? 0.3f : 0.0f; });
  EXPECT_EQ(FirstCall(d, 1.0f), -1);
  dtd_vad_ns_free(w);
}

TEST(DtdVadNs, LevelSensitiveModelFollowsANoiseBurst) {
  // Active logit: mean microphone band level in dB + 30, against 0: silence
  // (-75 dB) is inactive, noise of 0.05 (about 2 dB per band) active.
  const std::string path = WriteModel("model.txt", DetectorDense(1.0f / 40, 0, 0, 30));
  DtdVadNs* w = dtd_vad_ns_init(path.c_str());
  ASSERT_NE(w, nullptr);
  // The burst covers 100 calls, or 50 detector runs, and 100 silent calls follow; both stretches
  // are well beyond the onset of 15 and the offset of 10 runs.
  constexpr int kStart = 60, kEnd = 160;
  const std::vector<float> d =
      RunCalls(w, 260, [](int c) { return c >= kStart && c < kEnd ? 0.05f : 0.0f; });
  ExpectHeldBetweenRuns(d);
  // Switches on 15 runs (30 calls) into the burst, give or take the filter
  // bank's latency of a few blocks, and stays on through it.
  const int on = FirstCall(d, 1.0f);
  // The burst's first run is call 61, so its 15th is call 89, or kStart + 29. Decisions change on
  // odd calls, so the upper limit leaves room for three more runs, up to call 95.
  EXPECT_GE(on, kStart + 28);
  EXPECT_LE(on, kStart + 36);
  const int off = FirstCall(d, 0.0f, on);
  // Switches off after the 10-run hangover once the burst has left the
  // filter bank, and stays off.
  EXPECT_GE(off, kEnd + 18);
  // The tenth silent run is call 179, or kEnd + 19; the limit allows four further runs for the
  // burst to drain, up to call 187.
  EXPECT_LE(off, kEnd + 28);
  EXPECT_EQ(FirstCall(d, 1.0f, off), -1);
  dtd_vad_ns_free(w);
}

}  // namespace
