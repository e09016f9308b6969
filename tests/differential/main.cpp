// SPDX-License-Identifier: GPL-2.0-or-later
// The batched relay against the one-byte relay: every seed is a scenario
// that both builds play; any difference in what the user, the board or the
// log saw is a failure that names the seed and the first differing place.
//
//   vok_differential [--first N] [--seeds COUNT] [--without FEATURES]
//                    [--against-itself] [gtest options]
//
// --against-itself plays the one-byte build on both sides: a difference then
// means that the scenarios themselves are not repeatable.
#include "runner.h"
#include "scenario.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

struct choice {
    uint32_t first = 1;
    uint32_t count = 24;
    vok_diff::feature_set features;
    bool against_itself = false;
};

class same_as_one_byte : public ::testing::Test {
  public:
    same_as_one_byte(uint32_t seed, const choice &c)
        : seed_(seed), features_(c.features),
          tested_(c.against_itself ? VOK_ONE_BYTE_BINARY : VOK_BINARY) {}

    void TestBody() override {
        const vok_diff::scenario s = vok_diff::make_scenario(seed_, features_);
        const vok_diff::observation batched = vok_diff::run_scenario(s, {tested_, VOK_FAIL_WRITES});
        const vok_diff::observation one_byte =
            vok_diff::run_scenario(s, {VOK_ONE_BYTE_BINARY, VOK_FAIL_WRITES});
        const std::string differences = vok_diff::compare(batched, one_byte);
        EXPECT_TRUE(differences.empty()) << vok_diff::describe(s) << differences;
    }

  private:
    uint32_t seed_;
    vok_diff::feature_set features_;
    std::string tested_;
};

bool number(const char *text, uint32_t &value) {
    char *end = nullptr;
    unsigned long n = strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || n > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(n);
    return true;
}

bool parse(int argc, char **argv, choice &c) {
    for (int i = 1; i < argc; i++) {
        const char *value = i + 1 < argc ? argv[i + 1] : "";
        bool ok = true;
        if (strcmp(argv[i], "--against-itself") == 0) {
            c.against_itself = true;
            continue;
        }
        if (strcmp(argv[i], "--first") == 0)
            ok = number(value, c.first);
        else if (strcmp(argv[i], "--seeds") == 0)
            ok = number(value, c.count);
        else if (strcmp(argv[i], "--without") == 0)
            ok = vok_diff::leave_out(value, c.features);
        else
            return false;
        if (!ok)
            return false;
        i++;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    choice c;
    if (!parse(argc, argv, c)) {
        std::cerr << "usage: " << argv[0]
                  << " [--first N] [--seeds COUNT] [--without delays,answers,pulls,failures,"
                     "stalls,boards] [--against-itself]\n";
        return 2;
    }
    for (uint32_t seed = c.first; seed - c.first < c.count; seed++) {
        const std::string name = "seed_" + std::to_string(seed);
        ::testing::RegisterTest(
            "Differential", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
            [seed, c]() -> ::testing::Test * { return new same_as_one_byte(seed, c); });
    }
    return RUN_ALL_TESTS();
}
