// udp_common.cpp - the parts of the socket module every platform shares.
#include <string>

#include "udp.h"

std::string WinsockErrorText(int error) {
  std::string text = "Winsock Error: ";
  switch (error) {
    case WsaError::AddressInUse:
      return text + "Address already in use.";
    case WsaError::AddressNotAvailable:
      return text + "Cannot assign requested address.";
    default:
      return text + std::to_string(error - 10000);
  }
}
