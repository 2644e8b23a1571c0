#pragma once

namespace KELVORAN_Timestamp {

// Whether the application starts at user login. A read after a set reports the state in force.
class LoginItem {
 public:
  LoginItem() = default;
  LoginItem(const LoginItem&) = delete;
  LoginItem& operator=(const LoginItem&) = delete;
  virtual ~LoginItem() = default;
  virtual bool isEnabled() = 0;
  virtual void setEnabled(bool enabled) = 0;
};

}  // namespace KELVORAN_Timestamp
