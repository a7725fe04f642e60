// The library's own menu item: one entry of the login button menu that a backend builds,
// owning the entries of its sub-menu that are of this class. Built once and then only read,
// so several threads may read one tree at once.
#pragma once

#include "webservices/IWebServicesMenuItem.h"

#include <string>
#include <vector>

namespace Quorvane {
namespace WebServicesUI {
namespace Common {

class MenuItem : public IWebServicesMenuItem {
public:
    MenuItem(std::wstring id, std::wstring text);
    ~MenuItem() override;
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

    static MenuItem* Separator();

    int GetText(wchar_t* buffer, int size) const override;
    int GetId(wchar_t* buffer, int size) const override;
    int GetImageURL(wchar_t* buffer, int size) const override;
    int GetDescription(wchar_t* buffer, int size) const override;
    bool IsSeparator() const override;
    bool IsVisible() const override;
    bool IsEnabled() const override;
    bool IsCheckable() const override;
    bool IsChecked() const override;
    bool HasSubMenu() const override;
    int GetSubMenuCount() const override;
    IWebServicesMenuItem* GetSubMenuItem(int index) const override;
    void AddSubMenuItem(IWebServicesMenuItem* item) override;
    void InsertSubMenuItem(int index, IWebServicesMenuItem* item) override;

    bool isSeparator = false;
    bool isCheckable = false;
    bool isChecked = false;
    bool isVisible = true;
    bool isEnabled = true;
    std::wstring text;
    std::wstring id;
    std::wstring imageUrl;
    std::wstring description;
    std::wstring actionUrl;  // the command the entry runs; not part of the interface

private:
    std::vector<IWebServicesMenuItem*> subMenu;
};

}  // namespace Common
}  // namespace WebServicesUI
}  // namespace Quorvane
