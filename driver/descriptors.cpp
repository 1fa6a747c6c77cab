// The model list and the capabilities document: constants the host reads with
// no instance open. Their addresses never change while the library is loaded.
#include "pddll.h"

#include <string_view>

namespace {

// The first name has an underscore, the second a hyphen: hosts show them as
// they stand.
constexpr const char *kModelList[] = {"Dll_Model1", "Dll-Model2", nullptr};

// Hosts parse this with simple markup readers: single-quoted attributes, no
// white space between elements, and never the empty-element form.
constexpr char kCapabilities[] =
    "<caps>"
    "<presetRange>1-22</presetRange>"
    "<aux name='Loop' index='1'></aux>"
    "<aux name='Jump' index='4'></aux>"
    "<aux name='Sleep' index='7'></aux>"
    "<parameter name='address'>1</parameter>"
    "<parameter name='Acceleration'>0</parameter>"
    "<element id='1' label='High' type='button' pos='0,0'></element>"
    "<element id='3' type='button' pos='32,0'></element>"
    "<element id='4' type='textbox' pos='64,16'></element>"
    "<element id='7' type='combobox' pos='128,24' valuemap='0:Hello|1:Smile'></element>"
    "</caps>";

static_assert(sizeof kCapabilities == 476 + 1, "the document is 476 characters and a zero byte");
static_assert(std::string_view(kCapabilities).find('"') == std::string_view::npos);
static_assert(std::string_view(kCapabilities).find("/>") == std::string_view::npos);

}  // namespace

extern "C" const char *const *PDDLL_CALL pddll_getModelList() { return kModelList; }

extern "C" const char *PDDLL_CALL pddll_getCapabilities() { return kCapabilities; }
