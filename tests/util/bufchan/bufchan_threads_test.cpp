// One writer and three readers on the SoC programs' build of the channels.
#include "util/bufchan/bufchan_threads_cases.h"
#include "util/bufchan/soc_api.h"

namespace qz::test::bufchan {

INSTANTIATE_TYPED_TEST_SUITE_P(Soc, ChanThreads, SocApi);

}  // namespace qz::test::bufchan
