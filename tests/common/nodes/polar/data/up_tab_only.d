	v0	a0	v1	a1	v2	a2
	
