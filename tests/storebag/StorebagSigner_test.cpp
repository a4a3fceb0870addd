#include "storebag/StorebagSigner.h"

#include <gtest/gtest.h>

#include "support/SignedEnvelope.h"
#include "platform/Crypto.h"
#include "platform/PropertyList.h"

namespace telvane {
namespace {

TEST(StorebagSignerTest, KeyPairSignsWhatItsPublicKeyVerifies) {
  const test::TestKeyPair& keys = test::TestKeyPair::shared();
  EXPECT_EQ(keys.privateKeyPem().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  Result<crypto::PublicKey> key = crypto::PublicKey::fromDer(keys.publicKeyDer());
  ASSERT_TRUE(key.ok());
  Bytes data = test::bytesOf("some bag bytes");
  Result<Bytes> signature = keys.signer().sign(data);
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(key->verifySha1(data.data(), data.size(), *signature).ok());
  data[0] ^= 1;
  EXPECT_FALSE(key->verifySha1(data.data(), data.size(), *signature).ok());
}

TEST(StorebagSignerTest, EnvelopeIsBinaryPropertyListWithBase64Fields) {
  Value document(Dictionary{{"version", Value("1")}});
  Result<Bytes> envelope = test::TestKeyPair::shared().signer().makeEnvelopeForDocument(document);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(std::string(envelope->begin(), envelope->begin() + 8), "bplist00");
  Result<Value> fields = plist::decode(*envelope);
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(fields->asDictionary()->size(), 2u);
  Result<Bytes> bag = crypto::base64Decode((*fields)["bag"].stringOrEmpty());
  ASSERT_TRUE(bag.ok());
  EXPECT_EQ(plist::decode(*bag).value(), document);
}

TEST(StorebagSignerTest, RefusesWhatIsNotAnRsaPemKey) {
  EXPECT_FALSE(StorebagSigner::fromPrivateKeyPem("not a key").ok());
  EXPECT_FALSE(StorebagSigner::fromPrivateKeyPem("").ok());
}

TEST(StorebagSignerTest, DocumentWithNullCannotBeSigned) {
  Value document(Dictionary{{"bad", Value()}});
  EXPECT_FALSE(test::TestKeyPair::shared().signer().makeEnvelopeForDocument(document).ok());
}

}  // namespace
}  // namespace telvane
