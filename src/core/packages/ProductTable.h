#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/device/DeviceKinds.h"

namespace kestrix {

// The products the program offers by name, one row each. The catalogue says how to talk to a
// product (its family, its names, its update file header); this table says which products a
// user may pick and what kind of tool each one is, so that every front end answers those
// questions alike.
enum class ProductGroup {
    CodeReader,
    // The tyre tools, and the KORA programmer offered beside the tools it programs.
    TyreTool,
};

struct Product {
    std::string_view code;  // the product's short name ("RK110")
    int32_t devType;        // its catalogue record
    ProductGroup group;
};

// Every product, each group in the order a user is shown it.
std::span<const Product> Products();

// The product of `devType`; none for a type no product is offered as.
const Product* FindProductByDevType(int32_t devType);

// Whether `devType` is a product of `group`.
bool IsInGroup(int32_t devType, ProductGroup group);

}  // namespace kestrix
