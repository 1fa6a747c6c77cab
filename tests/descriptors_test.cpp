// The descriptors a host reads with no instance open: model list,
// capabilities document and icon, compared byte for byte.
#include "host_fixture.h"

#include <cstring>

namespace pddll::test {
namespace {

constexpr char kCapabilities[] =
    "<caps><presetRange>1-22</presetRange><aux name='Loop' index='1'></aux><aux name='Jump' "
    "index='4'></aux><aux name='Sleep' index='7'></aux><parameter name='address'>1</parameter>"
    "<parameter name='Acceleration'>0</parameter><element id='1' label='High' type='button' "
    "pos='0,0'></element><element id='3' type='button' pos='32,0'></element><element id='4' "
    "type='textbox' pos='64,16'></element><element id='7' type='combobox' pos='128,24' "
    "valuemap='0:Hello|1:Smile'></element></caps>";

constexpr const char *kIconHex =
    "89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52 00 00 00 10 00 00 00 10 01 03 00 00 00 25 3D 6D "
    "22 00 00 00 06 50 4C 54 45 00 00 00 FF FF FF A5 D9 9F DD 00 00 00 02 74 52 4E 53 FF 00 E5 B7 30 "
    "4A 00 00 00 36 49 44 41 54 78 DA 63 F8 FF 9F E1 1F 10 D5 33 7C 8A 67 78 E4 CF F0 2C 9D E1 5C 31 "
    "C3 BB 62 10 F9 FE 33 C3 F9 CF 0C EF BF 33 3C 3E CE F0 41 9E E1 8F 3D C3 FF FF 00 55 F3 18 A7 47 "
    "E6 75 4F 00 00 00 00 49 45 4E 44 AE 42 60 82";

// Where each descriptor lies, read once; every later read must agree.
struct Addresses {
    const char *const *models;
    const char *capabilities;
    const unsigned char *icon;
};

Addresses read(const DriverApi &api) {
    int32_t size = -1;
    const unsigned char *icon = api.getIcon(0, 0, &size);
    EXPECT_EQ(size, 143);
    return {api.getModelList(), api.getCapabilities(), icon};
}

void expectSame(const Addresses &a, const Addresses &b) {
    EXPECT_EQ(a.models, b.models);
    EXPECT_EQ(a.capabilities, b.capabilities);
    EXPECT_EQ(a.icon, b.icon);
}

class DescriptorTest : public HostTest {};

TEST_F(DescriptorTest, ModelListHoldsTwoNamesAndANullAddress) {
    const char *const *models = api.getModelList();
    ASSERT_NE(models, nullptr);
    EXPECT_STREQ(models[0], "Dll_Model1");
    EXPECT_STREQ(models[1], "Dll-Model2");
    EXPECT_EQ(models[2], nullptr);
}

TEST_F(DescriptorTest, CapabilitiesAreTheDocumentByteForByte) {
    const char *document = api.getCapabilities();
    ASSERT_NE(document, nullptr);
    static_assert(sizeof kCapabilities == 477);
    EXPECT_EQ(std::strlen(document), 476u);
    EXPECT_EQ(std::memcmp(document, kCapabilities, sizeof kCapabilities), 0)  // the zero byte too
        << document;
}

TEST_F(DescriptorTest, IconIsThe143BytePngWhateverTheUnreadArguments) {
    const intptr_t unread[][2] = {{0, 0}, {1, 3}, {-1, 0x7FFF}, {INTPTR_MIN, INTPTR_MAX}, {0x5A5A5A5, 17}};
    const unsigned char *first = nullptr;
    for (const auto &args : unread) {
        int32_t size = -1;
        const unsigned char *icon = api.getIcon(args[0], args[1], &size);
        ASSERT_EQ(size, 143) << args[0] << " " << args[1];
        if (first == nullptr) first = icon;
        EXPECT_EQ(icon, first) << "the same address on every call";
        EXPECT_EQ(hex(std::string(reinterpret_cast<const char *>(icon), 143)), kIconHex);
    }
}

TEST_F(DescriptorTest, SameAddressesBeforeDuringAndAfterInstances) {
    const Addresses before = read(api);
    expectSame(before, read(api));
    {
        Instance<0> first(context(0xC1));
        expectSame(before, read(api));
        Instance<1> second(context(0xC2));
        expectSame(before, read(api));
    }
    expectSame(before, read(api));
    EXPECT_TRUE(takeCallbacks().empty()) << "descriptor reads make no callback";
}

}  // namespace
}  // namespace pddll::test
