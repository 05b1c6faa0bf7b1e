#pragma once
// Root of the object model: class names and assignment between persistent objects.
#include <string>

namespace plat {

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
    virtual std::string ClassName() const { return "TObject"; }
};

class TPersistent : public TObject {
public:
    std::string ClassName() const override { return "TPersistent"; }

    // Base form: asks Source to assign itself to this object; with no source raises
    // EConvertError "%s を %s に代入することはできません" ("nil", this class).
    virtual void Assign(TPersistent* Source);
    // Base form: raises EConvertError with this class name and the destination's.
    virtual void AssignTo(TPersistent* Dest);

protected:
    // Raises the conversion error naming Source (or "nil") and this object.
    [[noreturn]] void AssignError(TPersistent* Source);
};

}  // namespace plat
