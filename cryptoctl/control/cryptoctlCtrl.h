// CcryptoctlCtrl: the general crypto control as pages see it, one object with one dispatch
// interface (_Dcryptoctl: 23 properties, the about box and 147 methods, see CryptoCtlInterface.h)
// and the event interface _DcryptoctlEvents. The frame: the objects the control owns (error
// record, engine, symmetric key, cipher, worker, access-code dialog), the properties and the
// error state every call leaves, the access lock in front of the trust-changing methods, the wait
// window, the control's window and its banner. Every method and accessor is called on the page's
// thread; with AsyncOper set the file methods hand their operation to the worker (Transact.h),
// which runs their direct forms on its own thread. Text arguments arrive in the system code page
// (GBK); text results are made from it.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AccessCodeDlg.h"
#include "CryptoCtlInterface.h"
#include "cryptoClass/CryptMessage.h"
#include "vort/com/Server.h"

class C_VORT_Error;
class CVORT_CryptoCtrl;
class CQV_SymKeyApp;
class CQV_Cipher;
class CTransact;
class CRunWaitWnd;
class stdFileStream;

namespace cryptoctl::ui {
class ControlWindow;
class ThreadBridge;
}

class CcryptoctlCtrl : public vort::com::ObjectBase,
                       public vort::com::DispatchImpl<CcryptoctlCtrl, IDispatch, CcryptoctlCtrl>,
                       public IObjectSafety,
                       public vort::com::ConnectionPointContainerImpl,
                       public vort::com::PersistStreamInitImpl<CcryptoctlCtrl> {
public:
    VORT_COM_UNKNOWN

    CcryptoctlCtrl();
    ~CcryptoctlCtrl() override;

    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);
    static const vort::com::InterfaceInfo& DispatchTable();
    static CLSID ClassId() { return cryptoctl::CLSID_cryptoctl; }
    void* FindInterface(REFIID riid) override;
    // A page's call holds the shared objects (engine, cipher, symmetric key) while it runs, so it
    // waits for a running asynchronous operation; the accessors that use none of them and the
    // file methods that hand their operation to the worker do not wait.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // IObjectSafety: IDispatch is safe for untrusted callers, the persistence interfaces for
    // untrusted data; nothing else can be switched.
    HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions,
                                                        DWORD* pdwEnabledOptions) override;
    HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask,
                                                        DWORD dwEnabledOptions) override;

    // ---- Properties ----------------------------------------------------------------------------
    long GetErrorCode();
    BSTR GetErrorMessage();
    BSTR GetClientSignCertSN();
    BSTR GetClientSignCertCN();
    BSTR GetClientSignCertDN();
    BSTR GetClientSignCertIssuer();
    BSTR GetClientSignCert();
    BSTR GetClientEncCert();
    BSTR GetClientEncCertSN();
    BSTR GetClientEncCertCN();
    BSTR GetClientEncCertDN();
    BSTR GetClientEncCertIssuer();
    long GetConfirmWriteFile();
    void SetConfirmWriteFile(long value);
    long GetOnlyOneConfirmWriteFile();
    void SetOnlyOneConfirmWriteFile(long value);
    long GetDNHashType();
    void SetDNHashType(long value);
    long GetInputDataType();
    void SetInputDataType(long value);
    long GetOutputDataType();
    void SetOutputDataType(long value);
    BSTR GetFilterCertCN();
    void SetFilterCertCN(LPCSTR value);
    BSTR GetFilterCertEMail();
    void SetFilterCertEMail(LPCSTR value);
    long GetUseDefaultCSP();
    void SetUseDefaultCSP(long value);
    BOOL GetAsyncOper();
    void SetAsyncOper(BOOL value);
    long GetSubjectIdentifierType();
    void SetSubjectIdentifierType(long value);
    BSTR GetUserPin();
    void SetUserPin(LPCSTR value);

    // ---- Methods of the frame and the access lock ----------------------------------------------
    void AboutBox();
    BSTR GetVersion();
    long ReadDataLength();
    void SetShowError(long lValue);
    void SetCompareCertMatureDays(long nDays);
    void CanShowStatus(long bValue);
    void SetShowStatusInfo(BSTR sValue);
    long VerifyRunPD(LPCSTR pd);
    void SetValidCertTime(long lValue);

    // ---- Digests, MACs, raw signatures and signed messages (cryptoctlSign.cpp) ----------------
    BSTR MacData(LPCSTR sSourceData, BSTR HashAlgo);
    long VerifyMacData(LPCSTR sSourceData, LPCSTR sMacData, LPCSTR HashAlgo);
    BSTR HashData(LPCSTR sSourceData, LPCSTR HashAlgo);
    long VerifyHashData(LPCSTR sSourceData, LPCSTR sHashData, LPCSTR HashAlgo);
    BSTR HashFile(LPCSTR sSourceFile, LPCSTR HashAlgo);
    long VerifyHashFile(LPCSTR sSourceFile, LPCSTR sHashData, LPCSTR HashAlgo);
    BSTR SignHash(LPCSTR SourceData, LPCSTR HashAlgo, LPCSTR pPin);
    long VerifySignHash(LPCSTR SourceData, LPCSTR SignHashData, LPCSTR HashAlgo, long nCertIndex);
    BSTR SignHashFile(LPCSTR sSourceFile, LPCSTR HashAlgo, LPCSTR pPin);
    long VerifySignHashFile(LPCSTR sSourceFile, LPCSTR SignHashData, LPCSTR HashAlgo, long nCertIndex);
    BSTR SignFromHash(LPCSTR HashData, LPCSTR HashAlgo, LPCSTR pPin);
    long VerifySignFromHash(LPCSTR HashData, LPCSTR SignHashData, LPCSTR HashAlgo, long nCertIndex);
    BSTR SignDataEx(LPCSTR szSrc, LPCSTR SignAlgo, long IsAddSignCert, long IsAddSrcData, LPCSTR szInnerOid,
                    long IsAddTime, LPCSTR pPin);
    BSTR SignData(LPCSTR szSrc);
    BSTR VerifySignEx(LPCSTR szSrc, LPCSTR szSign, long nCertIndex);
    long VerifySign(LPCSTR szSrc, LPCSTR szSign);
    BSTR ReturnSignerCertSN(LPCSTR pbBase64SignedMessage);
    BSTR ReturnSigningTime(LPCSTR pbBase64SignedMessage);
    long BinToBase64File(LPCSTR sBinFile, LPCSTR sBase64File);
    long Base64ToBinFile(LPCSTR sBase64File, LPCSTR sBinFile);

    // ---- Certificate information, set-up, the root list, list texts and CRLs (cryptoctlCerts.cpp) --
    BSTR ReadCertSN(long nCertIndex);
    BSTR ReadCertCN(long nCertIndex);
    BSTR ReadCertDN(long nCertIndex);
    BSTR ReadCertDNHash(LPCSTR BaseCertCode, LPCSTR HashAlgo);
    BSTR ReadCertIssuer(long nCertIndex);
    BSTR ReadCert(long nCertIndex);
    BSTR ReadCertDN_OU(long nCertIndex);
    BSTR ReadCertDN_OUa(long nCertIndex);
    BSTR ReadCertDN_OUi(long nCertIndex);
    BSTR ReadCertDN_O(long nCertIndex);
    BSTR ReadCertDN_L(long nCertIndex);
    BSTR ReadCertDN_S(long nCertIndex);
    BSTR ReadCertDN_C(long nCertIndex);
    BSTR ReadCertDN_E(long nCertIndex);
    BSTR ReadCertExtension(LPCSTR szOID, long nCertIndex);
    long ReadCertExtensionCount(long nCertIndex);
    BSTR ReadCertExtensionOID(long idx);
    BSTR ReadCertExtensionValue(LPCSTR OID);
    BSTR ReadCertBeginValidityTime(long nCertIndex);
    BSTR ReadCertEndValidityTime(long nCertIndex);
    // Automation dates (days since 1899-12-30) in local time; 0 on failure.
    double ReadCertBeginValidityTimeDate(long nCertIndex);
    double ReadCertEndValidityTimeDate(long nCertIndex);
    long ReadCertUsage(long nCertIndex);
    BSTR ReadCertUsageStr(long nCertIndex);
    BSTR ReadCertProviderName(long nCertIndex);
    long CompareCertProviderName(long nCertIndex, LPCSTR CompareStr);
    BSTR ReadCertIssuerKeyID(long nCertIndex);
    BSTR ReadCertSubjectKeyID(long nCertIndex);
    void AppendCompareExtendOid(LPCSTR sOid);
    long ReadCertTimeCount(long nCertIndex);
    long ReadCertTimeDiffer(long nCertIndex);
    long ViewCertWnd(long Index);
    long CertInitStatus(long nCertIndex);
    void SetRDNType(long Value);
    long EnumClientCertEx(long ShowCertType);
    long EnumClientCert();
    long InitClientCertEx(long ShowCertType);
    long InitClientCert();
    long InitClientCertByCertSN(LPCSTR szSN);
    long InitClientCertByCertDN(LPCSTR szDN);
    long InitServerCertFromStoreEx(long ShowCertType);
    long InitServerCertFromStore();
    long InitThirdCertFromStoreEx(long ShowCertType);
    long InitThirdCertFromStore();
    long InitServerCert(LPCSTR szSignCert, LPCSTR szEncCert);
    long InitThirdCert(LPCSTR szSignCert, LPCSTR szEncCert);
    long FreeEncCertArray();
    long AddEncCert(LPCSTR sEncCertBase64Data);
    long AddEncCertFromFile(LPCSTR sEncCertFile, long IsBase64);
    long InitCRLFile(LPCSTR CrlFile);
    long InitCRL(LPCSTR CRLBase64Data);
    long VerifyCRL(LPCSTR CRLBase64Data, long IsVerifyTime, LPCSTR sSystemTime);
    long VerifyCRL2(long IsVerifyTime, LPCSTR sSystemTime);
    long CRLVerifyCert(long nCertIndex);
    BSTR ExportCRL();
    long ExportCRLFile(LPCSTR CrlFile, long IsBase64);
    long InitRootCert(LPCSTR RootCertCode);
    long InitRootCertFile(LPCSTR RootCertFile);
    long InitRootCertFromSystem(LPCSTR sCertInfo, long InfoType);
    long RootCertCount();
    BSTR RootCertData(long nCertIndex);
    long RootCertWnd(long nCertIndex);
    long RootCertSelect(long nCertIndex);
    BSTR RootCertParse(long nCertIndex);
    BSTR GetUserCertList(long ShowCertType);
    long CertListCount(LPCSTR sList);
    BSTR CertListParse(LPCSTR sList, long nIndex);
    BSTR CertInfoParse(LPCSTR sCert, long nFlag);
    // ---- The directory fetches and the directory values (cryptoctlLdap.cpp) -----------------------
    // An empty server or a port below 1 takes the authority's directory server (LdapServerSetting)
    // on its port (LdapDefaultPort).
    BSTR ReadCRLFromLdap(LPCSTR szLDAPServerAddress, long dwPort);
    BSTR ReadRootCertFromLdap(LPCSTR szLDAPServerAddress, long dwPort);
    BSTR ReadCertFromLdap(LPCSTR szCertSerialNumber, LPCSTR szLDAPServerAddress, long dwPort);
    long ReturnCertType();
    long ReturnCertStatus();
    BSTR ReturnCertTypeStr(long CertType);
    BSTR ReturnCertStatusStr(long CertStatus);
    // ---- Time stamps and the file forms of signing (cryptoctlTsp.cpp) --------------------------
    long RequestTimeStamp(LPCSTR sUrl, LPCSTR sData, LPCSTR szHashAlgorithmOID);
    BSTR GetTimeStampVersion();
    BSTR GetTimeStampTimeStr();
    BSTR GetTimeStampSerialNumber();
    BSTR GetTimeStampMessageImprint();
    BSTR GetTimeStampToken();
    BSTR GetTimeStampSrcHash();
    BSTR GetTimeStampSrcAlgo();
    long ViewTimeStampCertWnd();
    BSTR SignFileEx(LPCSTR szSrcFile, LPCSTR szEvpFile, LPCSTR SignAlgo, long IsAddSignCert, long IsAddTime,
                    LPCSTR pPin);
    BSTR VerifySignFileEx(LPCSTR szEvpFile, LPCSTR szSrcFile, long nSignCertIndex);
    BSTR VerifySignDataToFile(LPCSTR szBase64Data, LPCSTR szSrcFile, long nSignCertIndex);

    // ---- Symmetric keys and raw RSA, Base64 of texts, UUIDs, random values, lengths (cryptoctlSym.cpp)
    long SymCipherInit(LPCSTR CipherAlgo, LPCSTR pbKey, long nCertIndex);
    BSTR SymEncryptData(LPCSTR SourceData);
    BSTR SymDecryptData(LPCSTR CryptoData);
    long SymEncryptFile(LPCSTR SourceFile, LPCSTR EncFile);
    long SymDecryptFile(LPCSTR EncFile, LPCSTR RetSourceFile);
    BSTR SymExportKey();
    long SymImportKey(LPCSTR KeyData, long nCertIndex);
    BSTR RSAEncryptData(LPCSTR SourceData, long nCertIndex);
    BSTR RSADecryptData(LPCSTR CryptoData, long nCertIndex);
    BSTR BinToBase64(LPCSTR sSource, long SourceLen, long IsCert);
    BSTR Base64ToBin(LPCSTR sEncoded, long EncodedLen, long IsCert);
    BSTR GenUUID(long iRetType);
    BSTR CryptGenRandom(long iRandLen);
    long StringToByteLength(LPCSTR inputStr);
    long StringToUnicodeLength(LPCSTR inputStr);
    // ---- Envelopes and sign-and-envelope (cryptoctlEnvelope.cpp) --------------------------------
    BSTR EncryptDataEx(LPCSTR szSrc, long EncType, LPCSTR EncryptAlgo);
    BSTR EncryptData(LPCSTR szSrc, long EncType);
    BSTR DecryptData(LPCSTR szEnc);
    BSTR DecryptDataEx(LPCSTR szEnc, long IsReturnBase64);
    BSTR EncryptFileEx(LPCSTR szSrcFile, LPCSTR szEvpFile, long lEncType, LPCSTR EncryptAlgo);
    BSTR DecryptFile(LPCSTR szEvpFile, LPCSTR szSrcFile);
    BSTR DecryptDataToFile(LPCSTR szBase64Data, LPCSTR szSrcFile);
    BSTR ReturnSignerCertData();
    BSTR SignEnvDataEx(LPCSTR szSrc, long nEncCertType, LPCSTR SignAlgo, LPCSTR EncryptAlgo, long IsAddSignCert,
                       long IsAddTime, LPCSTR pPin);
    BSTR SignEnvData(LPCSTR szSrc);
    BSTR VfyDecDataEx(LPCSTR szEnc, long nSignCertIndex);
    BSTR VfyDecData(LPCSTR szEnc);
    BSTR SignEncFileEx(LPCSTR szSrcFile, LPCSTR szEvpFile, long EncType, LPCSTR SignAlgo, LPCSTR EncryptAlgo,
                       long IsAddSignCert, long IsAddTime, LPCSTR pPin);
    BSTR SignEncFile(LPCSTR szSrcFile, LPCSTR szEvpFile);
    BSTR VfyDecFileEx(LPCSTR szEvpFile, LPCSTR szSrcFile, long nSignCertIndex);
    BSTR VfyDecFile(LPCSTR szEvpFile, LPCSTR szSrcFile);
    BSTR VfyDecDataToFileEx(LPCSTR szBase64Data, LPCSTR szSrcFile, long nSignCertIndex);

    // ---- Shared with the methods ---------------------------------------------------------------
    // A BSTR of the bytes taken as system code page text; null for null bytes or a length <= 0.
    static BSTR MakeResultString(const char* bytes, long length);
    // The lock: 0 when access is granted, else the recorded code (-1 after a refused dialog).
    std::int32_t CheckAccess();
    // Shows (non-zero) or closes (0) the wait window.
    void ShowStatusWindow(int show);
    // The control window's creation: the window's handle goes to the worker; -1 without a window.
    int OnCreate();
    // WM_USER + 1: the worker's result length becomes ReadDataLength.
    void OnTransactEnd();
    // The worker's end, on its thread: the wait window is closed and WM_USER + 1 handled on the
    // control's thread, the worker waiting for each.
    void TransactEnded();
    // Runs fn on the control's thread and waits for it; false when the control is going away.
    bool RunOnPageThread(const std::function<void()>& fn);
    cryptoctl::ui::ThreadBridge* Bridge() const { return m_pBridge.get(); }
    // The thread that handled the last WM_USER + 1.
    std::thread::id TransactEndThread() const { return m_transactEndThread; }
    // The thread that closed the last wait window.
    std::thread::id StatusCloseThread() const { return m_statusCloseThread; }

    C_VORT_Error* ErrorRecord() const { return m_pError; }
    CVORT_CryptoCtrl* Engine() const { return m_pCrypto; }
    CTransact* Worker() const { return m_pTransact; }
    CRunWaitWnd* StatusWindow() const { return m_pStatusWnd; }
    cryptoctl::ui::ControlWindow* Window() const { return m_pWindow.get(); }
    CAccessCodeDlg& AccessDialog() { return m_AccessDlg; }
    CQV_SymKeyApp* SymKey() const { return m_pSymKey; }

private:
    // A page's text argument as a string (null: empty).
    static std::string Str(LPCSTR text) { return text != nullptr ? std::string(text) : std::string(); }
    // True while the calling thread runs the worker's operation.
    bool OnWorker() const;
    // AsyncOper is set and the call comes from the page (not from the worker's operation).
    bool AsyncMode() const;
    // The result length of a call: ReadDataLength's, or the worker's on its thread.
    void SetDataLength(std::int32_t length);
    // A path argument the page named (not one that the worker took from the open-file dialog).
    bool PageGiven(LPCSTR given) const;
    // The asynchronous hand-over: -6008 after the busy box while an operation runs (its fields
    // stay as they are); else the worker is reset and filled, the wait window shown and the
    // operation started (StartAsync's code).
    std::int32_t Handover(int operation, const std::function<void(CTransact&)>& fill);
    // The page-thread steps of an asynchronous file method before its hand-over: the error state
    // emptied, the engine there, the input path given or chosen; false with the failure recorded.
    bool AsyncFront(LPCSTR given, std::string& path);
    void EmptyError();
    // Records code and text through the record's report mode; returns the code.
    std::int32_t Fail(std::int32_t code, const char* text);
    // -6075 "密码类无效" when the engine is missing; false then.
    bool HaveEngine();
    // The code now in the error record (0 when it is empty).
    std::int32_t RecordedCode() const;
    // A text result: its length becomes ReadDataLength; null for no text.
    BSTR TextResult(const char* text, std::size_t length);
    // A data argument by InputDataType; false with -6003 recorded when its Base64 fails.
    bool PageText(LPCSTR text, std::vector<unsigned char>& out);
    // The whole file a page names, read into the stream; false with the stream's failure (or
    // the file error of a refused path) recorded and its code in *code.
    bool ReadPageFile(LPCSTR path, stdFileStream& stream, const char** data, std::uint32_t* length,
                      std::int32_t* code);
    // The engine, the symmetric key and the cipher that the MAC methods need: 0 or the code.
    std::int32_t MacChecks();
    long ConvertFile(LPCSTR source, LPCSTR target, bool toBase64);
    // One text of the last time stamp (CVORT_CryptoCtrl::TimeStampText).
    BSTR TimeStampText(int which);
    // The input file: the page's path, or the one chosen in the open-file dialog (false with
    // -6002 when it is cancelled).
    bool InputFilePath(LPCSTR given, std::string& path);
    // The whole file, Base64-decoded when asked; its length becomes ReadDataLength. A page's path
    // that is refused, a file that cannot be read and an empty one fail with -6001 and failText.
    bool ReadWholeFile(const std::string& path, bool pageGiven, const char* failText, bool base64,
                       std::vector<unsigned char>& out);
    // The engine's confirming writer, for a path the page may name.
    std::int32_t WritePageFile(LPCSTR path, const void* data, std::size_t length);
    // The engine's piece-wise making of a message over length bytes (SignMessagePieces,
    // EncryptMessagePieces, SignEncryptMessagePieces): 0 or the code.
    using PieceMaker = std::function<std::int32_t(std::uint64_t length, const CCryptMessage::PieceFeed& feed,
                                                  const std::function<bool(std::uint64_t)>& sized,
                                                  const CCryptMessage::PieceSink& out)>;
    // A message made from a raw file read in pieces (InputDataType 0): the DER goes to the output
    // file (OutputDataType 0) and into the page's text, made at its final length once the
    // message's length is known, as it is made; a text file is written from the whole text.
    // False when the whole form runs instead (a Base64 file, a file that is empty or cannot be
    // opened); true with the result (null on failure) otherwise.
    bool MessageFilePieces(const std::string& path, bool pageGiven, LPCSTR outFile, const char* encodeFailText,
                           const PieceMaker& make, BSTR& result);
    // SignFileEx of a raw file read in pieces (InputDataType 0, no time-stamp token): walked once
    // for the signature and again for the content the message carries, the DER going to the
    // output file and into the Base64 text as it is made. False when the whole form runs instead
    // (a Base64 file, the time-stamp form, a file that is empty or cannot be opened), which gives
    // the failures it gives; true with the result (null on failure) otherwise.
    bool SignFilePieces(const std::string& path, bool pageGiven, LPCSTR szEvpFile, LPCSTR SignAlgo, long IsAddSignCert,
                        long IsAddTime, LPCSTR pPin, BSTR& result);
    // VerifySignFileEx of a raw message file read in pieces (InputDataType 0): the content is
    // hashed and put into the text as it is read. False when the whole form runs instead (a
    // Base64 file, a file that is empty or cannot be opened, a message not laid out in definite
    // lengths with its content in one OCTET STRING); true with the result (null on failure).
    bool VerifyFilePieces(const std::string& path, bool pageGiven, LPCSTR szSrcFile, long nSignCertIndex, BSTR& result);
    // cryptoctlEnvelope.cpp: EncryptFileEx of a raw file read in pieces (InputDataType 0), the
    // content enciphered as it is read into the output file and the Base64 text. False when the
    // whole form runs instead (a Base64 file, a file that is empty or cannot be opened); true with
    // the result (null on failure) otherwise.
    bool EncryptFilePieces(const std::string& path, bool pageGiven, LPCSTR szEvpFile, long lEncType,
                           LPCSTR EncryptAlgo, BSTR& result);
    // SignEncFileEx of a raw file read in pieces (InputDataType 0, no time-stamp token): walked
    // once for the signature and again for the signed message as it is enciphered into the
    // output file and the Base64 text. False when the whole form runs instead (a Base64 file, the
    // time-stamp form, a file that is empty or cannot be opened); true with the result (null on
    // failure) otherwise.
    bool SignEncFilePieces(const std::string& path, bool pageGiven, LPCSTR szEvpFile, long EncType, LPCSTR SignAlgo,
                           LPCSTR EncryptAlgo, long IsAddSignCert, long IsAddTime, LPCSTR pPin, BSTR& result);
    // The content of an attached message by OutputDataType, written to the file when one is named.
    BSTR VerifiedContent(const std::vector<unsigned char>& message, LPCSTR szSrcFile, long nSignCertIndex);
    // cryptoctlEnvelope.cpp: the signed envelope of the data (a time stamp first for IsAddTime 2)
    // in the engine's result buffer; the Base64 text of a made message, written to the file when
    // one is named; an opened content by the form asked for, written to the file when one is named.
    const unsigned char* SignEnvelope(const std::vector<unsigned char>& data, long encType, LPCSTR signAlgo,
                                      LPCSTR encryptAlgo, long addCert, long addTime, LPCSTR pin,
                                      std::uint32_t* length);
    BSTR MadeMessage(const unsigned char* der, std::uint32_t length, LPCSTR outFile, const char* encodeFailText);
    BSTR OpenedContent(const unsigned char* content, std::uint32_t length, bool base64, LPCSTR outFile,
                       const char* encodeFailText);
    // An engine operation over the data or the DER message: its result in the engine's buffer.
    using EngineStep = std::function<const unsigned char*(const std::vector<unsigned char>&, std::uint32_t*)>;
    // The page's text by InputDataType, or the whole input file, made into a message.
    BSTR MakeFromText(LPCSTR text, const char* decodeFailText, const EngineStep& make);
    // A file form's piece-wise path, tried first with the chosen path: false lets the whole form run.
    using PieceStep = std::function<bool(const std::string& path, bool pageGiven, BSTR& result)>;
    BSTR MakeFromFile(LPCSTR srcFile, LPCSTR outFile, const char* encodeFailText, const EngineStep& make,
                      const PieceStep& pieces = nullptr);
    // A Base64 message, or the whole message file, opened.
    BSTR OpenText(LPCSTR text, const char* decodeFailText, bool base64, LPCSTR outFile, const char* encodeFailText,
                  const EngineStep& open);
    BSTR OpenFile(LPCSTR evpFile, LPCSTR outFile, const EngineStep& open, const PieceStep& pieces = nullptr);
    // cryptoctlEnvelope.cpp: DecryptFile and VfyDecFileEx of a raw envelope file (InputDataType 0)
    // read in pieces: the head up to the enciphered content is decoded as the whole message is,
    // the content deciphered as it is read (VfyDecFileEx: into a private spool, whose signed
    // message is then verified in pieces) into the text, which is written to the output file once
    // it is whole. False when the whole form runs instead (a Base64 file, a file that is empty or
    // cannot be opened, an envelope not in definite lengths with its content in one primitive
    // element, no spool); true with the result (null on failure) otherwise.
    bool OpenEnvelopePieces(const std::string& path, bool pageGiven, LPCSTR outFile, const long* signerIndex,
                            BSTR& result);
    // Their hand-overs to the worker in asynchronous mode (an empty text result).
    BSTR OpenFileLater(int operation, LPCSTR evpFile, LPCSTR outFile, long signerIndex);
    BSTR OpenTextLater(int operation, LPCSTR text, LPCSTR outFile, long signerIndex);
    using SlotReader = char* (CVORT_CryptoCtrl::*)(std::uint32_t*, int);
    BSTR SlotText(SlotReader reader, int slot);
    BSTR EngineText(std::string CVORT_CryptoCtrl::*field);
    void SetEngineText(std::string CVORT_CryptoCtrl::*field, LPCSTR value);
    long EngineLong(std::int32_t CVORT_CryptoCtrl::*field);
    void SetEngineLong(std::int32_t CVORT_CryptoCtrl::*field, long value);

    // cryptoctlCerts.cpp: the slot readers' common checks and shapes.
    bool SlotChecks(long index);
    BSTR SlotBuffer(SlotReader reader, long index);
    BSTR SlotString(std::string (CVORT_CryptoCtrl::*reader)(int), long index);
    double ValidityDate(long index, bool end);
    long FromStore(const char* title, int base, long kind);
    long SetPair(LPCSTR sign, LPCSTR enc, int base);
    // cryptoctlLdap.cpp: the root certificate or the CRL from the page's or the default directory.
    using CaFetch = char* (CVORT_CryptoCtrl::*)(const char*, std::uint32_t, std::uint32_t*);
    BSTR DirectoryText(CaFetch fetch, LPCSTR server, long port);
    // A page's time text ("-- ::", local) as UTC when isVerifyTime is 1 and it is given.
    bool PageTime(long isVerifyTime, LPCSTR text, FILETIME& utc, bool& given, std::int32_t* code);

    // cryptoctlSym.cpp: the key object holds a key (false with the code given when the object is
    // missing, -6002 before any key was made); the slot's certificate (null for -1, an index out
    // of range or an empty slot); bytes as the result text, Base64 when asked; a file's bytes
    // enciphered or deciphered into another file.
    bool SymKeyReady(std::int32_t noKeyCode, const char* noKeyText);
    const CERT_CONTEXT* SlotOrNone(long index) const;
    // Before a symmetric-key call that gives the stored UserPin to the provider of the
    // certificate's key: the PIN checked on that key. True, with the check's code in *code, when
    // the key refused it (the PIN is wiped then and the call must not go on); any other outcome
    // leaves the call to do as it does without the check.
    bool SymPinRefused(const CERT_CONTEXT* cert, std::int32_t* code);
    BSTR DataResult(const char* data, std::uint32_t length, bool base64);
    long SymCryptFile(LPCSTR input, LPCSTR output, bool encrypt);

    CAccessCodeDlg m_AccessDlg;
    vort::com::ConnectionPoint m_events;
    C_VORT_Error* m_pError = nullptr;
    CVORT_CryptoCtrl* m_pCrypto = nullptr;
    CQV_SymKeyApp* m_pSymKey = nullptr;
    CQV_Cipher* m_pCipher = nullptr;
    CTransact* m_pTransact = nullptr;
    CRunWaitWnd* m_pStatusWnd = nullptr;
    std::unique_ptr<cryptoctl::ui::ThreadBridge> m_pBridge;
    std::unique_ptr<cryptoctl::ui::ControlWindow> m_pWindow;
    std::int32_t m_nDataLength = 0;
    std::thread::id m_transactEndThread;
    std::thread::id m_statusCloseThread;
};

// The property page CcryptoctlPropPage: registered and creatable, it exchanges no property.
class CcryptoctlPropPage : public vort::com::ObjectBase, public IUnknown {
public:
    VORT_COM_UNKNOWN
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv);
    void* FindInterface(REFIID riid) override;
};

namespace cryptoctl {

// The type library CRYPTOCTLLib 3.1 (TYPELIB 1).
const vort::com::TypeLibInfo& CryptoCtlTypeLib();
// The access code: HKLM\SOFTWARE\Vort\cryptoctl "AccessCode", "HWDQ" when absent or empty.
std::string AccessCodeSetting();
// The authority's directory server: HKLM\SOFTWARE\Vort\cryptoctl "LdapServer" (REG_SZ), the
// built-in host when absent or empty; its port is 391 (tests point it elsewhere through
// HKLM\SOFTWARE\Vort\Test "LdapPort", REG_DWORD).
inline constexpr const char* kDefaultLdapServer = "ldap.ca.example.cn";
inline constexpr std::uint32_t kDefaultLdapPort = 391;
std::string LdapServerSetting();
std::uint32_t LdapDefaultPort();

}  // namespace cryptoctl
