// The buffer-channel cases on the SoC programs' build (64-bit frame indexes).
#include "util/bufchan/bufchan_cases.h"
#include "util/bufchan/soc_api.h"

namespace qz::test::bufchan {

INSTANTIATE_TYPED_TEST_SUITE_P(Soc, Chan, SocApi);

}  // namespace qz::test::bufchan
