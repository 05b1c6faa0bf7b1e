#pragma once
// Unit start-up and shut-down as explicit steps, called in order by a program's entry (and the
// tests' main): platform, then jpeg, then the window's unit; shut-down in reverse.
#include <vector>

namespace plat {

// Makes a unit's start-up act only the first time and its shut-down only when it balances it.
class TUnitCounter {
public:
    bool Enter() { return count_++ == 0; }
    bool Leave() { return count_ > 0 && --count_ == 0; }
    int Count() const { return count_; }

private:
    int count_ = 0;
};

struct TUnit {
    const char* Name;
    void (*Initialize)();
    void (*Finalize)();
};

// Starts the units in the order given and shuts them down in reverse, at the latest when destroyed.
class TUnitSequence {
public:
    explicit TUnitSequence(std::vector<TUnit> Units) : units_(std::move(Units)) {}
    ~TUnitSequence() { Finalize(); }
    TUnitSequence(const TUnitSequence&) = delete;
    TUnitSequence& operator=(const TUnitSequence&) = delete;
    void Initialize();
    void Finalize();

private:
    std::vector<TUnit> units_;
    std::size_t started_ = 0;
};

// The platform's own unit: registers "ico" (TIcon, "ｱｲｺﾝ") and "bmp" (TBitmap, "ﾋﾞｯﾄﾏｯﾌﾟ").
void InitializeUnit();
void FinalizeUnit();
inline constexpr TUnit PlatformUnit{"platform", &InitializeUnit, &FinalizeUnit};

}  // namespace plat
