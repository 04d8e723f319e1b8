// Decodes arbitrary bytes as every record type and reads every text through its accessor.
#include "engine/records.h"
#include "engine/tables.h"
#include "fuzzcheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Builds an image of exactly R::Size bytes: the input fills its start and zeros fill the rest, so
// with 10 input bytes and R::Size 100, bytes 10 to 99 are NUL, and any input past R::Size is
// dropped. The result of fromBytes is dereferenced unchecked, so an image of exact size must
// always decode.
template <class R> R decodePadded(const std::uint8_t* data, std::size_t size) {
    QByteArray image(R::Size, '\0');
    std::memcpy(image.data(), data, std::min<std::size_t>(size, std::size_t(R::Size)));
    return *R::fromBytes(image);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto s = decodePadded<kes::SystemRecord>(data, size);
    // The same input is read as each record type in turn, and every text accessor must stay within
    // these lengths, whatever the bytes.
    KES_FUZZ_CHECK(s.Name().size() <= 32 && s.Address().size() <= 26 && s.Comment().size() <= 512);
    KES_FUZZ_CHECK(s.ParameterValue(0).size() <= 50 && s.RequestedProfileDate().size() <= 18);
    (void)s.LastUpdateTime();
    (void)kes::systemStatusText(s.Status(), s.ProfileIndex());
    // Encoding, decoding and encoding again must give identical bytes.
    KES_FUZZ_CHECK(kes::SystemRecord::fromBytes(s.toBytes())->toBytes() == s.toBytes());

    const auto p = decodePadded<kes::ProfileRecord>(data, size);
    KES_FUZZ_CHECK(p.ProfileName().size() <= 64 && p.Description().size() <= 512);
    (void)kes::operatingSystemText(p.OsCode());
    (void)kes::languageName(p.LanguageCode());
    KES_FUZZ_CHECK(kes::ProfileRecord::fromBytes(p.toBytes())->toBytes() == p.toBytes());

    const auto k = decodePadded<kes::ProfileSkeleton>(data, size);
    KES_FUZZ_CHECK(k.ProfileName().size() <= 64);

    const auto t = decodePadded<kes::SiteSettings>(data, size);
    KES_FUZZ_CHECK(t.ServerName().size() <= 96 && t.ServerDirectoryA().size() <= 512);
    (void)t.wakeBroadcastText();

    const auto d = decodePadded<kes::SystemDiffRecord>(data, size);
    (void)d.changeFlagsDiff();
    return 0;
}
