/*
 * Holds the fixed list of offered products and answers lookups on it by a linear scan. Products
 * exposes the whole array, FindProductByDevType returns a pointer into that static array (valid
 * for the whole run), and IsInGroup builds on that lookup.
 */
#include "core/packages/ProductTable.h"

namespace kestrix {

namespace {

using enum ProductGroup;
// Within each group, the row order is the order users are shown. A lookup by devType returns the
// first row that has it.
constexpr Product kProducts[] = {
    {"RK110", dev_type::kRk110, CodeReader}, {"RK120", dev_type::kRk120, CodeReader},
    {"RK130", dev_type::kRk130, CodeReader}, {"RK125", dev_type::kRk125, CodeReader},
    {"RK135", dev_type::kRk135, CodeReader}, {"VN260", dev_type::kVn260, CodeReader},
    {"RK115", dev_type::kRk115, CodeReader}, {"RK140", dev_type::kRk140, CodeReader},
    {"RK145", dev_type::kRk145, CodeReader}, {"RK160", dev_type::kRk160, CodeReader},
    {"PQ310", dev_type::kPq310, TyreTool},   {"PQ340", dev_type::kPq340, TyreTool},
    {"PQ380", dev_type::kPq380, TyreTool},   {"KORA", dev_type::kKora, TyreTool},
};

}  // namespace

std::span<const Product> Products() {
    return kProducts;
}

const Product* FindProductByDevType(int32_t devType) {
    for (const Product& product : kProducts) {
        if (product.devType == devType) return &product;
    }
    return nullptr;
}

// False for a devType with no row, whatever the group.
bool IsInGroup(int32_t devType, ProductGroup group) {
    const Product* product = FindProductByDevType(devType);
    return product != nullptr && product->group == group;
}

}  // namespace kestrix
