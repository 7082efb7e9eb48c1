/* Smart key (SKF) application interface of GM/T 0016-2012: structures, constants and function
 * prototypes as the standard defines them. ULONG is 32 bits, structures are byte-packed, and
 * integers inside them are in the host's (little-endian) order.
 *
 * The basic types are spelled with fixed-width C types so that this header can sit beside
 * <windows.h> without redefining its names. */
#ifndef VORT_SKFAPI_H
#define VORT_SKFAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* All three handle types are the same void* to the compiler, and the hash and session-key handles
   in the lists below are plain void* as well. Passing a container where an application is expected
   therefore compiles without complaint. */
typedef void* DEVHANDLE;
typedef void* HAPPLICATION;
typedef void* HCONTAINER;

/* Result codes */
#define SAR_OK                       0x00000000u
/* The failure codes run without a gap from 0x0A000001 to 0x0A000032, 50 values. Compare with
   SAR_OK rather than testing for a negative number, because these codes are positive even when
   held in a signed 32-bit integer. */
#define SAR_FAIL                     0x0A000001u
#define SAR_UNKNOWNERR               0x0A000002u
#define SAR_NOTSUPPORTYETERR         0x0A000003u
/* CheckPin answers this when it cannot take the application's lock or when the stored salt or
   wrapped key is not valid hex. Neither case uses up a try. */
#define SAR_FILEERR                  0x0A000004u
#define SAR_INVALIDHANDLEERR         0x0A000005u
#define SAR_INVALIDPARAMERR          0x0A000006u
#define SAR_READFILEERR              0x0A000007u
/* From CheckPin this says nothing about the PIN: it is returned both when a used try cannot be
   recorded and when a correct PIN cannot reset the counter. */
#define SAR_WRITEFILEERR             0x0A000008u
#define SAR_NAMELENERR               0x0A000009u
#define SAR_KEYUSAGEERR              0x0A00000Au
#define SAR_MODULUSLENERR            0x0A00000Bu
#define SAR_NOTINITIALIZEERR         0x0A00000Cu
#define SAR_OBJERR                   0x0A00000Du
#define SAR_MEMORYERR                0x0A00000Eu
#define SAR_TIMEOUTERR               0x0A00000Fu
#define SAR_INDATALENERR             0x0A000010u
#define SAR_INDATAERR                0x0A000011u
#define SAR_GENRANDERR               0x0A000012u
#define SAR_HASHOBJERR               0x0A000013u
#define SAR_HASHERR                  0x0A000014u
#define SAR_GENRSAKEYERR             0x0A000015u
#define SAR_RSAMODULUSLENERR         0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR        0x0A000017u
#define SAR_RSAENCERR                0x0A000018u
#define SAR_RSADECERR                0x0A000019u
#define SAR_HASHNOTEQUALERR          0x0A00001Au
#define SAR_KEYNOTFOUNTERR           0x0A00001Bu
#define SAR_CERTNOTFOUNTERR          0x0A00001Cu
#define SAR_NOTEXPORTERR             0x0A00001Du
#define SAR_DECRYPTPADERR            0x0A00001Eu
#define SAR_MACLENERR                0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL         0x0A000020u
#define SAR_KEYINFOTYPEERR           0x0A000021u
#define SAR_NOT_EVENTERR             0x0A000022u
#define SAR_DEVICE_REMOVED           0x0A000023u
/* CheckPin gives this only while a try is left. With 1 left, a wrong PIN already answers
   SAR_PIN_LOCKED, and the correct PIN gets the same answer afterwards. */
#define SAR_PIN_INCORRECT            0x0A000024u
#define SAR_PIN_LOCKED               0x0A000025u
#define SAR_PIN_INVALID              0x0A000026u
/* CreateApp and SetPin use this for a new PIN that is empty or longer than 64 bytes. CheckPin does
   not: it treats an empty PIN as a wrong one. */
#define SAR_PIN_LEN_RANGE            0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN   0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID        0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS       0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN       0x0A00002Du
/* For the software token this depends on app.conf, not on the folder: an application folder
   without a readable app.conf counts as absent. */
#define SAR_APPLICATION_NOT_EXISTS   0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST       0x0A00002Fu
#define SAR_NO_ROOM                  0x0A000030u
#define SAR_FILE_NOT_EXIST           0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u

/* Algorithm identifiers (GM/T 0006) */
#define SGD_SM1_ECB    0x00000101u
#define SGD_SM1_CBC    0x00000102u
#define SGD_SM1_CFB    0x00000104u
#define SGD_SM1_OFB    0x00000108u
#define SGD_SM1_MAC    0x00000110u
#define SGD_SSF33_ECB  0x00000201u
#define SGD_SSF33_CBC  0x00000202u
#define SGD_SSF33_CFB  0x00000204u
#define SGD_SSF33_OFB  0x00000208u
#define SGD_SSF33_MAC  0x00000210u
/* A symmetric id joins a family in its second byte (1 SM1, 2 SSF33, 4 SM4) with one mode bit in
   its low byte (01 ECB, 02 CBC, 04 CFB, 08 OFB, 10 MAC). Ids of one family can be ORed into a
   mask, such as 0x401 | 0x402 = 0x403. Across families the pairing is lost: SGD_SM1_ECB |
   SGD_SM4_CBC is 0x503, the same as SGD_SM1_CBC | SGD_SM4_ECB. */
#define SGD_SM4_ECB    0x00000401u
#define SGD_SM4_CBC    0x00000402u
#define SGD_SM4_CFB    0x00000404u
#define SGD_SM4_OFB    0x00000408u
#define SGD_SM4_MAC    0x00000410u
/* The three SM2 uses share 0x00020000 and differ in one bit each, so signature and encryption
   together make 0x00020500. */
#define SGD_SM2_1      0x00020100u /* signature */
#define SGD_SM2_2      0x00020200u /* key exchange */
#define SGD_SM2_3      0x00020400u /* encryption */
/* Digest ids are single bits without a family byte, so SM3 and SHA-256 combine to 5. The small
   numbers also occur elsewhere in this header (USER_TYPE is 1 too), so an id has meaning only
   where a digest is expected. */
#define SGD_SM3        0x00000001u
#define SGD_SHA1       0x00000002u
#define SGD_SHA256     0x00000004u

/* PIN types, access rights, device states */
#define ADMIN_TYPE 0
/* As the admin type is 0, a zeroed variable selects the admin PIN and does not mean "unset".
   CheckPin and PinInfo refuse anything but 0 and 1. */
#define USER_TYPE  1
/* Rights are bits to be tested with &. Zero matches no account, so nobody passes such a test. */
#define SECURE_NEVER_ACCOUNT  0x00000000u
#define SECURE_ADM_ACCOUNT    0x00000001u
#define SECURE_USER_ACCOUNT   0x00000010u
/* Contains both the admin bit 0x01 and the user bit 0x10, so a mask test for either account
   succeeds without a special case. */
#define SECURE_ANYONE_ACCOUNT 0x000000FFu
#define DEV_ABSENT_STATE  0x00000000u
#define DEV_PRESENT_STATE 0x00000001u
#define DEV_UNKNOW_STATE  0x00000002u

/* Room for an IV, not its length: SM4 uses 16 of these 32 bytes, and BLOCKCIPHERPARAM carries the
   real count in IVLen. */
#define MAX_IV_LEN 32
#define MAX_FILE_NAME_SIZE 32
#define MAX_FILE_CONTAINER_NAME_SIZE 64
/* The RSA limits count bytes while the ECC limits below count bits. 256 bytes hold a modulus of up
   to 2048 bits. */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
/* Divided by 8 in the blobs, which gives 64-byte fields. Changing any of these limits moves the
   fields of the blobs built on them and breaks the binary layout shared with drivers. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512

#pragma pack(push, 1)

typedef struct Struct_Version {
    uint8_t major;
    uint8_t minor;
} VERSION;

typedef struct Struct_DEVINFO {
    VERSION Version;
    /* The text fields have fixed sizes, and a text that fills its field leaves no room for a
       terminating zero. Read them with a bound, at most 64 bytes here and 32 for Label and
       SerialNumber. */
    char Manufacturer[64];
    char Issuer[64];
    char Label[32];
    char SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    /* Lies at an odd multiple of 2 in the packed layout, so copy the value out instead of passing
       on a uint32_t pointer to it. */
    uint32_t AlgSymCap;
    uint32_t AlgAsymCap;
    uint32_t AlgHashCap;
    uint32_t DevAuthAlgId;
    uint32_t TotalSpace;
    uint32_t FreeSpace;
    uint32_t MaxECCBufferSize;
    uint32_t MaxBufferSize;
    uint8_t Reserved[64];
} DEVINFO, *PDEVINFO;

/* Always 268 bytes, whatever the key size; BitLen tells how much of Modulus counts. A 1024-bit
   modulus needs 128 of the 256 bytes. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    uint32_t AlgID;
    uint32_t BitLen;
    uint8_t Modulus[MAX_RSA_MODULUS_LEN];
    uint8_t PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* Begins with the same four fields as the public blob, then adds the secret ones, for 1164 bytes
   in all. The five CRT values get half the modulus length each, 128 bytes, because each prime is
   half as long as the modulus. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    uint32_t AlgID;
    uint32_t BitLen;
    uint8_t Modulus[MAX_RSA_MODULUS_LEN];
    uint8_t PublicExponent[MAX_RSA_EXPONENT_LEN];
    uint8_t PrivateExponent[MAX_RSA_MODULUS_LEN];
    uint8_t Prime1[MAX_RSA_MODULUS_LEN / 2];
    uint8_t Prime2[MAX_RSA_MODULUS_LEN / 2];
    uint8_t Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    uint8_t Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    uint8_t Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* Coordinates and scalars sit right-aligned (big-endian) in their 64-byte fields. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    /* States the key size, not the field size: 256 for SM2. Each coordinate then fills bytes 32 to
       63 of its field, after 32 leading zero bytes. */
    uint32_t BitLen;
    uint8_t XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    uint8_t YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    uint32_t BitLen;
    /* Holds a 32-byte SM2 scalar in its last 32 bytes. Sm2Key::priv has no such padding, so
       converting means copying from offset 32. */
    uint8_t PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* C1 (X, Y), C3 (HASH), then CipherLen bytes of C2 starting at Cipher. */
typedef struct Struct_ECCCIPHERBLOB {
    /* Coordinates here have the same 64-byte padded form as in ECCPUBLICKEYBLOB, while Sm2Cipher
       keeps x and y as 32 bytes. HASH is 32 bytes in both and needs no shift. */
    uint8_t XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    uint8_t YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    uint8_t HASH[32];
    uint32_t CipherLen;
    /* Only the first byte of a longer run. A blob for n cipher bytes needs 164 + n bytes of
       memory, 180 for a 16-byte key; a plain ECCCIPHERBLOB variable is 165 bytes and has room for
       one. */
    uint8_t Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* 128 bytes, with r and s right-aligned in 64 bytes each. The 32-byte r and s of Sm2SignDigest
   therefore belong at offsets 32 and 96. */
typedef struct Struct_ECCSIGNATUREBLOB {
    uint8_t r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    uint8_t s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* SKF_EncryptInit and SKF_DecryptInit take this struct by value, all 44 bytes of it. Its size and
   packing are thus part of the call itself, and caller and driver must agree on them. */
typedef struct Struct_BLOCKCIPHERPARAM {
    uint8_t IV[MAX_IV_LEN];
    uint32_t IVLen;
    uint32_t PaddingType;
    uint32_t FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* Must be allocated with its tail in mind: PubKey starts at 76 and ECCCipherBlob at 208, so the
   cipher bytes start at 372. A 16-byte wrapped key makes the whole blob 388 bytes, against a
   sizeof of 373. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    uint32_t Version;
    uint32_t ulSymmAlgID;
    uint32_t ulBits;
    uint8_t cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    /* Has to remain the last member, because its cipher bytes run past the end of the struct and
       would overwrite anything placed behind it. */
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_FILEATTRIBUTE {
    /* Same length as MAX_FILE_NAME_SIZE; a name of 31 characters is the longest that still leaves
       room for a terminating zero. */
    char FileName[32];
    uint32_t FileSize;
    uint32_t ReadRights;
    uint32_t WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* Size of the fixed part of ECCCIPHERBLOB before Cipher. */
#define ECCCIPHERBLOB_HEADER_LEN 164u

/* The functions, as a list of (name, return, arguments) so that drivers declare and callers
 * bind them from one place. */
#define SKF_FUNCTION_LIST(X) \
    X(SKF_EnumDev, (int32_t bPresent, char* szNameList, uint32_t* pulSize)) \
    X(SKF_ConnectDev, (const char* szName, DEVHANDLE* phDev)) \
    X(SKF_DisConnectDev, (DEVHANDLE hDev)) \
    X(SKF_GetDevState, (const char* szDevName, uint32_t* pulDevState)) \
    X(SKF_GetDevInfo, (DEVHANDLE hDev, DEVINFO* pDevInfo)) \
    X(SKF_ClearSecureState, (HAPPLICATION hApplication)) \
    X(SKF_ChangePIN, (HAPPLICATION hApplication, uint32_t ulPINType, const char* szOldPin, const char* szNewPin, uint32_t* pulRetryCount)) \
    X(SKF_GetPINInfo, (HAPPLICATION hApplication, uint32_t ulPINType, uint32_t* pulMaxRetryCount, uint32_t* pulRemainRetryCount, int32_t* pbDefaultPin)) \
    X(SKF_VerifyPIN, (HAPPLICATION hApplication, uint32_t ulPINType, const char* szPIN, uint32_t* pulRetryCount)) \
    X(SKF_EnumApplication, (DEVHANDLE hDev, char* szAppName, uint32_t* pulSize)) \
    X(SKF_OpenApplication, (DEVHANDLE hDev, const char* szAppName, HAPPLICATION* phApplication)) \
    X(SKF_CloseApplication, (HAPPLICATION hApplication)) \
    X(SKF_CreateContainer, (HAPPLICATION hApplication, const char* szContainerName, HCONTAINER* phContainer)) \
    X(SKF_DeleteContainer, (HAPPLICATION hApplication, const char* szContainerName)) \
    X(SKF_OpenContainer, (HAPPLICATION hApplication, const char* szContainerName, HCONTAINER* phContainer)) \
    X(SKF_CloseContainer, (HCONTAINER hContainer)) \
    X(SKF_EnumContainer, (HAPPLICATION hApplication, char* szContainerName, uint32_t* pulSize)) \
    X(SKF_GenRandom, (DEVHANDLE hDev, uint8_t* pbRandom, uint32_t ulRandomLen)) \
    X(SKF_GenExtRSAKey, (DEVHANDLE hDev, uint32_t ulBitsLen, RSAPRIVATEKEYBLOB* pBlob)) \
    X(SKF_GenRSAKeyPair, (HCONTAINER hContainer, uint32_t ulBitsLen, RSAPUBLICKEYBLOB* pBlob)) \
    X(SKF_ImportRSAKeyPair, (HCONTAINER hContainer, uint32_t ulSymAlgId, uint8_t* pbWrappedKey, uint32_t ulWrappedKeyLen, uint8_t* pbEncryptedData, uint32_t ulEncryptedDataLen)) \
    X(SKF_RSASignData, (HCONTAINER hContainer, uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbSignature, uint32_t* pulSignLen)) \
    X(SKF_RSAVerify, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbSignature, uint32_t ulSignLen)) \
    X(SKF_ExtRSAPubKeyOperation, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, uint8_t* pbInput, uint32_t ulInputLen, uint8_t* pbOutput, uint32_t* pulOutputLen)) \
    X(SKF_ExtRSAPriKeyOperation, (DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, uint8_t* pbInput, uint32_t ulInputLen, uint8_t* pbOutput, uint32_t* pulOutputLen)) \
    X(SKF_GenECCKeyPair, (HCONTAINER hContainer, uint32_t ulAlgId, ECCPUBLICKEYBLOB* pBlob)) \
    X(SKF_ImportECCKeyPair, (HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob)) \
    X(SKF_ECCSignData, (HCONTAINER hContainer, uint8_t* pbData, uint32_t ulDataLen, ECCSIGNATUREBLOB* pSignature)) \
    X(SKF_ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, uint8_t* pbData, uint32_t ulDataLen, ECCSIGNATUREBLOB* pSignature)) \
    X(SKF_ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, uint8_t* pbPlainText, uint32_t ulPlainTextLen, ECCCIPHERBLOB* pCipherText)) \
    X(SKF_ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText, uint8_t* pbPlainText, uint32_t* pulPlainTextLen)) \
    X(SKF_ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, uint8_t* pbData, uint32_t ulDataLen, ECCSIGNATUREBLOB* pSignature)) \
    X(SKF_ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, uint8_t* pbData, uint32_t ulDataLen, ECCSIGNATUREBLOB* pSignature)) \
    X(SKF_DigestInit, (DEVHANDLE hDev, uint32_t ulAlgID, ECCPUBLICKEYBLOB* pPubKey, uint8_t* pucID, uint32_t ulIDLen, void** phHash)) \
    X(SKF_Digest, (void* hHash, uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbHashData, uint32_t* pulHashLen)) \
    X(SKF_DigestUpdate, (void* hHash, uint8_t* pbData, uint32_t ulDataLen)) \
    X(SKF_DigestFinal, (void* hHash, uint8_t* pHashData, uint32_t* pulHashLen)) \
    X(SKF_ExportPublicKey, (HCONTAINER hContainer, int32_t bSignFlag, uint8_t* pbBlob, uint32_t* pulBlobLen)) \
    X(SKF_ImportSessionKey, (HCONTAINER hContainer, uint32_t ulAlgId, uint8_t* pbWrapedData, uint32_t ulWrapedLen, void** phKey)) \
    X(SKF_ECCExportSessionKey, (HCONTAINER hContainer, uint32_t ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData, void** phSessionKey)) \
    X(SKF_EncryptInit, (void* hKey, BLOCKCIPHERPARAM EncryptParam)) \
    X(SKF_Encrypt, (void* hKey, uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbEncryptedData, uint32_t* pulEncryptedLen)) \
    X(SKF_EncryptUpdate, (void* hKey, uint8_t* pbData, uint32_t ulDataLen, uint8_t* pbEncryptedData, uint32_t* pulEncryptedLen)) \
    X(SKF_EncryptFinal, (void* hKey, uint8_t* pbEncryptedData, uint32_t* pulEncryptedDataLen)) \
    X(SKF_ImportCertificate, (HCONTAINER hContainer, int32_t bSignFlag, uint8_t* pbCert, uint32_t ulCertLen)) \
    X(SKF_ExportCertificate, (HCONTAINER hContainer, int32_t bSignFlag, uint8_t* pbCert, uint32_t* pulCertLen)) \
    X(SKF_DecryptInit, (void* hKey, BLOCKCIPHERPARAM DecryptParam)) \
    X(SKF_Decrypt, (void* hKey, uint8_t* pbEncryptedData, uint32_t ulEncryptedLen, uint8_t* pbData, uint32_t* pulDataLen)) \
    X(SKF_DecryptUpdate, (void* hKey, uint8_t* pbEncryptedData, uint32_t ulEncryptedLen, uint8_t* pbData, uint32_t* pulDataLen)) \
    X(SKF_DecryptFinal, (void* hKey, uint8_t* pbDecryptedData, uint32_t* pulDecryptedDataLen)) \
    X(SKF_SetSymmKey, (DEVHANDLE hDev, uint8_t* pbKey, uint32_t ulAlgID, void** phKey)) \
    X(SKF_CloseHandle, (void* hHandle)) \
    X(SKF_DevAuth, (DEVHANDLE hDev, uint8_t* pbAuthData, uint32_t ulLen)) \
    X(SKF_DeleteApplication, (DEVHANDLE hDev, const char* szAppName)) \
    X(SKF_CreateApplication, (DEVHANDLE hDev, const char* szAppName, const char* szAdminPin, uint32_t dwAdminPinRetryCount, const char* szUserPin, uint32_t dwUserPinRetryCount, uint32_t dwCreateFileRights, HAPPLICATION* phApplication)) \
    X(SKF_CreateFile, (HAPPLICATION hApplication, const char* szFileName, uint32_t ulFileSize, uint32_t ulReadRights, uint32_t ulWriteRights)) \
    X(SKF_DeleteFile, (HAPPLICATION hApplication, const char* szFileName)) \
    X(SKF_EnumFiles, (HAPPLICATION hApplication, char* szFileList, uint32_t* pulSize)) \
    X(SKF_GetFileInfo, (HAPPLICATION hApplication, const char* szFileName, FILEATTRIBUTE* pFileInfo)) \
    X(SKF_ReadFile, (HAPPLICATION hApplication, const char* szFileName, uint32_t ulOffset, uint32_t ulSize, uint8_t* pbOutData, uint32_t* pulOutLen)) \
    X(SKF_WriteFile, (HAPPLICATION hApplication, const char* szFileName, uint32_t ulOffset, uint8_t* pbData, uint32_t ulSize))

/* Standard functions that only some wrappers bind (a driver may lack them). */
#define SKF_OPTIONAL_FUNCTION_LIST(X) \
    X(SKF_GetContainerType, (HCONTAINER hContainer, uint32_t* pulContainerType))

/* Vendor extension: decrypts an ECCCIPHERBLOB with a private key of the container.
 * ulKeySpec 1 selects the signing key pair, any other value the encryption key pair. */
#define SKF_EXTENSION_LIST(X) \
    X(SKF_PrvKeyDecrypt, (HCONTAINER hContainer, uint32_t ulKeySpec, ECCCIPHERBLOB* pCipherText, uint8_t* pbPlainText, uint32_t* pulPlainTextLen)) \
    X(SKF_UnblockPIN, (HAPPLICATION hApplication, const char* szAdminPIN, const char* szNewUserPIN, uint32_t* pulRetryCount))

/* The argument list comes with its own parentheses, so name and args set side by side form a
   declaration: the entry for SKF_CloseHandle becomes uint32_t SKF_CloseHandle(void* hHandle); */
#define SKF_DECLARE_PROTOTYPE(name, args) uint32_t name args;
/* Pastes PFN_ before the function name, so SKF_CloseHandle yields the type PFN_SKF_CloseHandle. As
   the types come from the same lists as the declarations in SoftDriver.h, a changed signature
   reaches both at once. */
#define SKF_DECLARE_POINTER_TYPE(name, args) typedef uint32_t (*PFN_##name) args;

/* Expanded inside extern "C", so the pointer types have C linkage in C++ as well. Optional and
   extension functions get a type too, which does not mean that a given driver exports them. */
SKF_FUNCTION_LIST(SKF_DECLARE_POINTER_TYPE)
SKF_OPTIONAL_FUNCTION_LIST(SKF_DECLARE_POINTER_TYPE)
SKF_EXTENSION_LIST(SKF_DECLARE_POINTER_TYPE)

#ifdef __cplusplus
}
#endif

#endif /* VORT_SKFAPI_H */
