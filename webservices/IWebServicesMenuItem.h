// One entry of the login button menu of the user-interface library, with its sub-menu. The
// order of the virtual operations is the binary interface (slots 0 to 13, then the
// destructor). Text getters (`size` in wide characters): a null buffer returns the text's
// length; a size of 0 or less returns 0; otherwise the text is copied with a terminating zero,
// cut to size - 1 characters if longer, and the number of characters copied is returned.
// A tree is owned by whoever built it; the library's trees are read-only for callers and stay
// valid for the life of the library. Reading one tree from several threads at once is safe.
#pragma once

#include "webservices/WebServicesExport.h"

namespace Quorvane {
namespace WebServicesUI {

class QV_WEBSERVICESUI_EXPORT IWebServicesMenuItem {
public:
    virtual int GetText(wchar_t* buffer, int size) const = 0;         // 0
    virtual int GetId(wchar_t* buffer, int size) const = 0;           // 1
    virtual int GetImageURL(wchar_t* buffer, int size) const = 0;     // 2
    virtual int GetDescription(wchar_t* buffer, int size) const = 0;  // 3
    virtual bool IsSeparator() const = 0;                             // 4
    virtual bool IsVisible() const = 0;                               // 5
    virtual bool IsEnabled() const = 0;                               // 6
    virtual bool IsCheckable() const = 0;                             // 7
    virtual bool IsChecked() const = 0;                               // 8
    virtual bool HasSubMenu() const = 0;                              // 9
    virtual int GetSubMenuCount() const = 0;                          // 10
    // Null when `index` is negative or not below the count.
    virtual IWebServicesMenuItem* GetSubMenuItem(int index) const = 0;  // 11
    virtual void AddSubMenuItem(IWebServicesMenuItem* item) = 0;        // 12
    // `index` from 0 to the count; other values append.
    virtual void InsertSubMenuItem(int index, IWebServicesMenuItem* item) = 0;  // 13
    virtual ~IWebServicesMenuItem() = default;                                  // 14
};

}  // namespace WebServicesUI
}  // namespace Quorvane
