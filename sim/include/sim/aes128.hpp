// AES-128 (FIPS-197), as the simulated target device computes it: a plain byte-wise
// implementation that names each step, written to be read, not to resist side channels.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

using AesBlock = std::array<std::uint8_t, 16>;
using AesKey = std::array<std::uint8_t, 16>;

// The substitution box of the cipher's SubBytes step.
extern const std::array<std::uint8_t, 256> AES_SBOX;

class Aes128 {
  public:
    explicit Aes128(const AesKey& key);

    // Returns: `plaintext` encrypted under the key.
    AesBlock encrypt(const AesBlock& plaintext) const;

    // The first round's S-box outputs, SBOX[plaintext[i] XOR key[i]]: the intermediate values
    // whose power draw a first-round correlation attack models.
    static AesBlock first_round_sbox(const AesBlock& plaintext, const AesKey& key);

  private:
    // 11 round keys of 16 bytes, in the order the rounds use them.
    std::array<AesBlock, 11> round_keys_{};
};

}  // namespace sim
