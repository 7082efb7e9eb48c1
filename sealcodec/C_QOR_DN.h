// Distinguished names: the ten-slot record (C_QOR_RDNSequence) and the comma-separated DN text
// such as CN=Alice,O=Org,C=CN (C_QOR_DN_STRING), each to the DER of an X.509 Name and back.
// The text lists the items in the reverse of their DER order: its last item is the first RDN.
#pragma once

#include "sealcodec/QOR_CertTypes.h"

class SEALCODEC_API C_QOR_RDNSequence {
public:
    C_QOR_RDNSequence();
    C_QOR_RDNSequence(const C_QOR_RDNSequence& other);
    C_QOR_RDNSequence& operator=(const C_QOR_RDNSequence& other);
    virtual ~C_QOR_RDNSequence();

    long Set_C_Name(nameofdn_struct* name);
    long Set_S_Name(nameofdn_struct* name);
    long Set_L_Name(nameofdn_struct* name);
    long Set_O_Name(nameofdn_struct* name);
    long Set_OU1_Name(nameofdn_struct* name);
    long Set_OU2_Name(nameofdn_struct* name);
    long Set_OU3_Name(nameofdn_struct* name);
    long Set_OU4_Name(nameofdn_struct* name);
    long Set_CN_Name(nameofdn_struct* name);
    long Set_E_Name(nameofdn_struct* name);
    nameofdn_struct* Get_C_Name();
    nameofdn_struct* Get_S_Name();
    nameofdn_struct* Get_L_Name();
    nameofdn_struct* Get_O_Name();
    nameofdn_struct* Get_OU1_Name();
    nameofdn_struct* Get_OU2_Name();
    nameofdn_struct* Get_OU3_Name();
    nameofdn_struct* Get_OU4_Name();
    nameofdn_struct* Get_CN_Name();
    nameofdn_struct* Get_E_Name();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    long SetSlot(int slot, const nameofdn_struct* name);
    nameofdn_struct* GetSlot(int slot);

    dnrecord_struct* record;
};

constexpr int QOR_DN_TEXT_MAX = 512;
constexpr int QOR_DN_ORDER_ENTRY = 8;  // a token of at most 6 characters, "=" and the NUL

class SEALCODEC_API C_QOR_DN_STRING {
public:
    C_QOR_DN_STRING();
    C_QOR_DN_STRING(const C_QOR_DN_STRING& other);
    C_QOR_DN_STRING& operator=(const C_QOR_DN_STRING& other);
    virtual ~C_QOR_DN_STRING();

    long Set_DN_String(char* text);
    long Set_BaseDN(char* text);
    // on switches the ordering of the items by the list (such as "CN,OU,O,L,S,ST,C,E").
    long Set_DN_Order(int on, char* list);
    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);
    char* Get_DN_String();
    long Get_DN_ItemCount();
    long Add_DN_Item(char* type, char* value);
    // Item n (from 1) of the text: its key into type, its value into value.
    long Get_DN_Item(long n, char* type, char* value);

private:
    long TurnDN(char* text);
    long GetOrder(char* list);
    long OrderDN(char* text, long len, long reverse);
    void CopyFrom(const C_QOR_DN_STRING& other);
    void Release();

    long itemCount;
    char dnText[QOR_DN_TEXT_MAX + 1];
    char* baseDN;
    char* outputText;
    char (*orderTable)[QOR_DN_ORDER_ENTRY];
    long orderCount;
    long orderOn;
};
