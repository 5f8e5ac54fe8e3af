// Compiled by fuzz_coverage_ignore_check.py with the fuzz build's coverage flags: our callables end up
// inlined into the standard library's templates, and must keep their coverage there. Each one
// compares with a constant of its own, so its code can be found wherever inlining put it.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

std::function<int(int)> throughFunction(int k) {
  return [k](int x) {
    if (x == 0x1234567) return k + 7;
    if (x > 99) return k * 3;
    return x;
  };
}

struct Entry {
  int id;
  std::string name;
};

const Entry* throughFindIf(const std::vector<Entry>& entries, const std::string& name,
                           const std::string& other) {
  auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
    if (entry.id == 0x2345678) return true;
    if (entry.name == name) return true;
    if (entry.name.size() > 10 && entry.name == other) return true;
    return entry.name.find(other) != std::string::npos;
  });
  return found == entries.end() ? nullptr : &*found;
}

void throughSort(std::vector<int>& values) {
  std::sort(values.begin(), values.end(), [](int a, int b) {
    if (a == 0x3456789) return true;
    return a < b;
  });
}

using Value = std::variant<int, double, std::string, std::vector<int>>;

struct Visitor {
  int operator()(int v) const {
    if (v < 0) return 1;
    return v == 7 ? 2 : 3;
  }
  int operator()(double v) const { return v > 1.5 ? 4 : 5; }
  int operator()(const std::string& v) const {
    if (v == "abc") return 6;
    return v.empty() ? 7 : int(v[0]);
  }
  int operator()(const std::vector<int>& v) const {
    int sum = 0;
    for (int x : v) {
      if (x == 0x4567890) sum += x;
    }
    return sum;
  }
};

int throughVisit(const Value& value) { return std::visit(Visitor{}, value); }

int throughVisitTwice(const Value& a, const Value& b) {
  return std::visit(Visitor{}, a) + std::visit(Visitor{}, b);
}

// The standard library's own work: a map lookup of strings, with its tree walk and string compares.
int lookUp(const std::map<std::string, int>& table, const std::string& key) {
  auto found = table.find(key);
  return found == table.end() ? 0 : found->second;
}
