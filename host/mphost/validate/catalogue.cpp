/*
 * Joins the five groups of checks into one list, in a fixed order, built on the first call and
 * kept until the program ends, so the pointers findCheck returns stay valid; a linear search finds
 * a name.
 */
#include "validate/catalogue.h"

namespace mphost::validate {

const std::vector<Check>& catalogue() {
    static const std::vector<Check> all = [] {
        std::vector<Check> checks;
        for (auto group : {libraryChecks, factoryChecks, moduleChecks, processingChecks, guiChecks})
            for (const Check& check : group())
                checks.push_back(check);
        return checks;
    }();
    return all;
}

const Check* findCheck(const std::string& name) {
    for (const Check& check : catalogue())
        if (name == check.name) return &check;
    return nullptr;
}

const char* basisName(Basis basis) {
    return basis == Basis::Contract ? "contract" : "policy";
}

} // namespace mphost::validate
