// SignatureConversionFlag.h - the process-wide choice of the fixed-width ECDSA signature form.

#pragma once

// Whether signers write P-521 ECDSA signatures in the fixed-width form of 132 bytes; true until
// set. The service sets it at its start from the setting ConvertSigsToCryptoPPFlag; signers read
// it at every signature. Set returns the value before.
bool SetConvertSigsToCryptoPPFlag( bool convert );
bool GetConvertSigsToCryptoPPFlag();
