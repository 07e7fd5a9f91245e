// print_tables: the program's two tables as its code declares them -- the
// ten tensors of the network (name, dimensions, element count, in file
// order) and the batch result table's columns in their order -- for people
// and for the Python side's check of its own copies.
//
//   print_tables
//
// Output: "tensors", one line per tensor "name<TAB>[d0][d1]..<TAB>count",
// then "columns" and one column name per line.
#include <cstdio>
#include <string>

#include "network.h"
#include "table.h"

int main() {
    using namespace pdcnn;
    std::printf("tensors\n");
    for (const TensorShape& t : kTensors) {
        std::printf("%s\t%s\t%u\n", t.name, shape_text(t).c_str(), static_cast<unsigned>(t.count()));
    }
    std::printf("columns\n");
    for (const std::string& column : table_columns()) std::printf("%s\n", column.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
